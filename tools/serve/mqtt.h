// The MQTT link of `tervin serve` (libmosquitto): inputs from PREFIX/in/TAG,
// results published retained to PREFIX/out/TAG, and optionally Sparkplug B
// (NBIRTH, NDATA, NDEATH as the will, NCMD). Every call into libmosquitto is
// made on the link's own thread; the publisher hands it the newest values
// through a coalescing buffer, so a slow or absent broker costs the link
// messages it could not send, never the scan loop time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service.h"

namespace tervin::serve {

// Sparkplug quality of a quality word: 192 good for 0, 0 bad otherwise.
constexpr int sparkplugQuality(int16_t word) { return word == 0 ? 192 : 0; }

// Settings of the link read from --mqtt-config: key = value lines, '#'
// comments. Keys: username, password, client_id, keepalive, cafile, capath,
// certfile, keyfile, tls_insecure (true/false). False with the reason.
struct MqttSettings {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string username, password, clientId;
  int keepalive = 30;
  std::string cafile, capath, certfile, keyfile;
  bool tlsInsecure = false;
};
bool parseMqttUrl(const std::string& url, MqttSettings& s, std::string& error);
bool readMqttConfig(const std::string& path, MqttSettings& s, std::string& error,
                    std::string& warning);

// A payload of PREFIX/in/TAG: a number, or {"value": .., "quality": ..,
// "time": ..} (time in ms since 1970 or an ISO text, optional).
struct InputMessage {
  double value = 0.0;
  int16_t quality = 0;
  int64_t timeMs = -1;  // -1 when not given
};
bool parseInputPayload(std::string_view payload, InputMessage& out, std::string& error);

// A Sparkplug B NCMD payload: a rebirth request and writes of metrics, by
// alias (the point number) or by name (the tag of a point of layout). Each
// write is a number (double, float, integer or boolean, finite); a metric
// that names no point or carries no number is listed in refused. False when
// the payload is no Sparkplug B payload at all.
struct NodeCommand {
  bool rebirth = false;
  std::vector<std::pair<int, InputMessage>> writes;  // point, value
  std::vector<std::string> refused;
};
bool parseNodeCommand(std::string_view payload, const Layout& layout, NodeCommand& out);

class MqttLink {
 public:
  MqttLink(Service& service, MqttSettings settings);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // The points it publishes: from --publish-tags, or every point a formula
  // writes. Set by the scan loop's side before start and after each reload
  // (through offer).
  void start();
  // Publishes a last NDEATH / offline status and disconnects.
  void stop();

  // Publisher: the newest row of layout's columns; changed lists the columns
  // that differ from the row offered before (all of them after a reload).
  void offer(const std::shared_ptr<const Layout>& layout, const Row& row,
             const std::vector<int>& changed);

  nlohmann::ordered_json status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervin::serve
