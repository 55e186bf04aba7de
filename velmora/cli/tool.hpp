#pragma once
// The console tool `velmora`: the engine's code as a command-line program.
//
//   velmora analyze PATH   analyse a WAV file, or every "*.wav" of a folder (which writes the
//                          folder's manifest), and print the reports
//   velmora master PATH    master a WAV file or every "*.wav" of a folder with the proposed
//                          chain, a genre preset and overrides, or match each input to a
//                          reference track; a folder's manifest is reused and refreshed
//   velmora sidecar        the engine's line protocol on the standard streams, exactly as the
//                          engine executable runs it
//
// Exit status: 0 after success; 1 for a missing input or a failed analysis, master, match or
// manifest save (described on standard error); 2 for a command line that does not parse (a
// missing sub-command, an unknown option, a choice outside its list, a number that does not
// read as a finite number), with the usage on standard error. No progress is reported.

namespace velmora::cli {

/// Runs the tool with the process's arguments and standard streams; returns the exit status.
int main(int argc, char** argv);

}  // namespace velmora::cli
