// Running programs from tests: an argument vector (no shell), standard input from
// /dev/null, and a time limit after which the program is killed.
//
//   std::string out;
//   ASSERT_EQ(kestrova_testing::run_program({"ffprobe", "-v", "error", path}, &out, 30000), 0);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrova_testing {

// Runs a program found on PATH for at most `timeout_ms` and returns its exit code (128 +
// signal when a signal ended it, -1 when it could not be run). Its standard output goes
// to *output when not null, and so does its standard error when `merge_stderr` (else
// standard error is dropped).
int run_program(const std::vector<std::string>& argv, std::string* output, int timeout_ms,
                bool merge_stderr = false);

// Like run_program, with `input` written to the program's standard input (then closed)
// and its standard output and standard error kept apart.
int run_program_io(const std::vector<std::string>& argv, const std::string& input, std::string* out,
                   std::string* err, int timeout_ms);

// Waits for a child process for at most `timeout_ms`, then kills it (SIGKILL) and reaps
// it. The exit code, 128 + signal, or -1 when it cannot be waited for.
int wait_bounded(pid_t pid, int timeout_ms);

}  // namespace kestrova_testing
