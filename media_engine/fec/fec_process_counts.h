// What the process's calls run of our Reed-Solomon FEC, summed over every
// engine: for a test or demo that watches a call from inside its process.
// Free of the engine's headers, so that it goes beside the application API.
// Threads: any.
#pragma once

#include <stdint.h>

namespace vela::fec {

struct ProcessFecCounts {
  int receivers = 0;         // live receivers of ours
  int64_t fec_packets = 0;   // FEC packets they took
  int64_t recovered = 0;     // media packets they rebuilt
  int generators = 0;        // live generators of ours (sent RsFEC streams)
};

ProcessFecCounts CountProcessFec();

}  // namespace vela::fec
