// The Protocol Buffers runtime reports some failures (invalid UTF-8, a
// message that cannot be written) only through its log, which by default goes
// to stderr. This library writes no log output: from load on, the runtime's
// log is discarded, except on a thread that holds a RuntimeLogCapture, which
// collects the texts so that they can be returned inside an error.
#ifndef MIRVANTA_API_RUNTIME_LOG_H_
#define MIRVANTA_API_RUNTIME_LOG_H_

#include <string>

namespace mirvanta::api {

// Installs the discarding handler. Runs at load; calling it again is harmless.
void SilenceRuntimeLog();

// Internal: the runtime log handler's way into the current capture.
void AppendToCapture(const std::string& message);

// While alive, collects the runtime's log texts of the current thread
// (errors and warnings alike, in order, joined by "; "). Captures nest: the
// innermost one collects.
class RuntimeLogCapture {
 public:
  RuntimeLogCapture();
  ~RuntimeLogCapture();
  RuntimeLogCapture(const RuntimeLogCapture&) = delete;
  RuntimeLogCapture& operator=(const RuntimeLogCapture&) = delete;

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  friend void AppendToCapture(const std::string& message);
  RuntimeLogCapture* outer_;
  std::string text_;
};

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_RUNTIME_LOG_H_
