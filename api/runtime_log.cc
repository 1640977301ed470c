/*
 * Routes the protobuf runtime's log texts to the current thread's innermost capture, or drops them
 * when there is none. Captures form a stack through a thread-local pointer.
 */
#include "api/runtime_log.h"

#include <google/protobuf/stubs/logging.h>

namespace mirvanta::api {
namespace {

thread_local RuntimeLogCapture* current_capture = nullptr;

void Handler(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  AppendToCapture(message);
}

}  // namespace

void AppendToCapture(const std::string& message) {
  RuntimeLogCapture* capture = current_capture;
  if (capture == nullptr) return;
  if (!capture->text_.empty()) capture->text_ += "; ";
  capture->text_ += message;
}

void SilenceRuntimeLog() { google::protobuf::SetLogHandler(&Handler); }

RuntimeLogCapture::RuntimeLogCapture() : outer_(current_capture) { current_capture = this; }

// Captures must end in reverse order of construction, on their own thread, or the pointer is
// restored wrongly.
RuntimeLogCapture::~RuntimeLogCapture() { current_capture = outer_; }

}  // namespace mirvanta::api
