// The library reports on standard output and standard error in plain text lines. Lines
// from several threads never mix: each is written whole under one lock.
#pragma once

#include <sstream>
#include <string>

namespace ovra {

void console_out(const std::string& line);
void console_err(const std::string& line);

// Builds one line from streamed parts: ConsoleLine(false) << "Video is " << n;
// written to standard output (or standard error) when it goes out of scope.
class ConsoleLine {
public:
  explicit ConsoleLine(bool to_stderr = false);
  ~ConsoleLine();
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;
  template <typename T>
  ConsoleLine& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

private:
  bool to_stderr_;
  std::ostringstream text_;
};

}  // namespace ovra
