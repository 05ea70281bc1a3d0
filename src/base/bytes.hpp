#pragma once

#include <string>

namespace vantel {

// File contents and other raw bytes; not necessarily valid UTF-8.
using Bytes = std::string;

} // namespace vantel
