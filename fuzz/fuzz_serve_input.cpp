// Fuzz target: what tervin serve reads from its clients. The first byte picks
// the reader: an MQTT input payload, a Sparkplug B NCMD payload, the since of
// a history request, a broker address, a point text's unit.
#include <cstdint>
#include <string>

#include "http.h"
#include "live.h"
#include "mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      tervin::serve::InputMessage m;
      std::string error;
      tervin::serve::parseInputPayload(text, m, error);
      break;
    }
    case 1: {
      tervin::serve::Layout layout;
      layout.plantPoint = {{"GENMW", 8}, {"MSTEMP", 2}};
      tervin::serve::NodeCommand c;
      tervin::serve::parseNodeCommand(text, layout, c);
      break;
    }
    case 2: {
      int64_t ms = 0;
      tervin::serve::parseSince(text, ms);
      break;
    }
    case 3: {
      tervin::serve::MqttSettings s;
      std::string error;
      tervin::serve::parseMqttUrl(text, s, error);
      break;
    }
    default:
      tervin::serve::unitOfText(text);
      break;
  }
  return 0;
}
