#pragma once
// Lines that the platform layer has to put in the program's log (it cannot reach the log
// itself: the log is built on the platform). The core's logger sets the sink; without one the
// lines are dropped.
#include <string>

namespace platform {

enum class Severity { Warn, Info, Debug };

using DiagnosticSink = void (*)(Severity severity, const char* file, int line, const char* function,
                                const char* text);

void SetDiagnosticSink(DiagnosticSink sink);
void Diagnose(Severity severity, const char* file, int line, const char* function,
              const std::string& text);

}  // namespace platform
