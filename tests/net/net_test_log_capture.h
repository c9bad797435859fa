#pragma once
// The shared capturing logger under the name the network tests use.
#include "fakes/LogCapture.h"

namespace net_test {
using zavo_test::LogCapture;
}  // namespace net_test
