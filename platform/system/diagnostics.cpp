/*
 * Forwards each Diagnose call to one process-wide sink held in an atomic, so the sink may be set
 * while other threads report; without one the call does nothing.
 */
#include "platform/system/diagnostics.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<DiagnosticSink> g_sink{nullptr};

}  // namespace

void SetDiagnosticSink(DiagnosticSink sink) { g_sink.store(sink); }

void Diagnose(Severity severity, const char* file, int line, const char* function,
              const std::string& text) {
    if (DiagnosticSink sink = g_sink.load()) sink(severity, file, line, function, text.c_str());
}

}  // namespace platform
