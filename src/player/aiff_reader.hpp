#pragma once
// A small AIFF / AIFF-C reader: the header (channels, rate, frame count) and then the samples in
// file order, each converted to 32-bit float by its kind. Integer full scale maps to [-1, 1).
//
// Supported sample data: big-endian integers of 8 to 32 bits ("NONE", "twos", "in24", "in32"),
// little-endian integers ("sowt", "42ni", "23ni"), unsigned 8-bit ("raw "), big-endian floats
// ("fl32"/"FL32", "fl64"/"FL64"), mu-law and A-law ("ulaw"/"ULAW", "alaw"/"ALAW", expanded to
// signed 16 bits) and IMA ADPCM ("ima4", expanded to signed 16 bits).
#include "player/lane_sink.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane_lib::player {

struct AiffHeader {
    std::uint16_t channels = 0;
    double sample_rate = 0.0;
    std::uint64_t frames = 0;
    std::uint16_t bits = 0;
    std::string compression = "NONE";  ///< four-character code; "NONE" for plain AIFF
    std::uint64_t data_offset = 0;     ///< first byte of the sample data in the file
    std::uint64_t data_size = 0;       ///< bytes of sample data the file really holds (at most the SSND chunk's)
};

/// Parses the header of an open file of `file_size` bytes (all ones when unknown, as for a pipe);
/// the error text when it is not a readable AIFF/AIFF-C file. Declared chunk sizes are checked
/// against the file's size before use.
std::optional<std::string> read_aiff_header(std::istream& in, std::uint64_t file_size, AiffHeader& header);

/// Reads header.frames x header.channels samples from the sample data into `out`, converted to
/// float; the error text when the data is cut short, its compression is not supported or the
/// lane outgrows the memory budget.
std::optional<std::string> read_aiff_samples(std::istream& in, const AiffHeader& header, LaneSink& out);

}  // namespace corvane_lib::player
