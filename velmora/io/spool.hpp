#pragma once
// The spool: a render's working file of raw interleaved 32-bit floats beside its master, so
// that the loudness can be set on what the chain made without running the chain again.
// Created exclusively and readable by the owner only; the render deletes it in every case.

#include "velmora/core/audio_buffer.hpp"

#include <cstdio>
#include <filesystem>
#include <vector>

namespace velmora {

/// Writes blocks to a new spool file. filesystem_error "cannot write the render's working
/// file" (with the system's error) when the file cannot be created or written.
class SpoolWriter {
public:
    /// Creates `path`, which must not exist (nor be a link).
    explicit SpoolWriter(const std::filesystem::path& path);
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    /// Appends the block's samples, rounded to floats.
    void write(const AudioBuffer& block);
    /// Closes the file; a failure to write out what was buffered throws. Call once, last.
    void close();

private:
    [[noreturn]] void fail(int error) const;
    std::filesystem::path path_;
    FILE* file_ = nullptr;
    std::vector<float> floats_;
};

/// Reads a spool back block by block. filesystem_error "cannot read the render's working file".
class SpoolReader {
public:
    /// `channels` (>= 1) frames wide, up to `block_frames` (>= 1) frames a block.
    SpoolReader(const std::filesystem::path& path, ChannelCount channels, FrameCount block_frames);
    ~SpoolReader();
    SpoolReader(const SpoolReader&) = delete;
    SpoolReader& operator=(const SpoolReader&) = delete;

    /// The next block of up to `block_frames` frames into `block`; false at the end.
    bool next(AudioBuffer& block);

private:
    [[noreturn]] void fail(int error) const;
    std::filesystem::path path_;
    ChannelCount channels_;
    FrameCount block_frames_;
    FILE* file_ = nullptr;
    std::vector<float> floats_;
};

}  // namespace velmora
