// What an engine's describe operation tells about the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vl {

// Written as one letter: "A", "B", "C".
enum class EngineTrack : uint8_t {
  A,  // an external-tool adapter
  B,  // the engine registry describing itself
  C,  // a native engine
};

struct EngineDescriptor {
  std::string engine_id;  // "native.meta", "adapter.photorec", ...
  std::string version;
  bool available = false;  // can run on this machine
  EngineTrack track = EngineTrack::C;
  std::string license;              // licence notice of the engine or of the tool it runs
  std::vector<std::string> detail;  // further facts, in the engine's order

  friend bool operator==(const EngineDescriptor&, const EngineDescriptor&) = default;
};

}  // namespace vl
