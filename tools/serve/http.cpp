// The HTTP face of `tervin serve`: routes, JSON bodies and errors, the
// bearer token of writes, the limits that keep one client from costing more
// than its own connection, and the event stream.
#include "http.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "mqtt.h"
#include "tervin_plant.h"

namespace tervin::serve {

using json = nlohmann::ordered_json;

namespace {

// A request over this is refused by the library with 413. The error handler quotes this same
// constant in its message, so the two stay in step.
constexpr size_t kMaxBody = 64 * 1024;  // a PUT carries one value
constexpr size_t kMaxHistoryTags = 64;

// JSON can express neither NaN nor infinity, so such a value goes out as null. Clients must expect
// null wherever a value may be absent.
json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Only quality 0 reads as good; any other code keeps its number, so -3 becomes "bad(-3)".
std::string statusText(int16_t quality) {
  return quality == 0 ? "good" : "bad(" + std::to_string(quality) + ")";
}

// With the replace handler, a byte sequence that is not UTF-8 becomes U+FFFD. The default handler
// would throw, and error messages echo tags taken from the request path.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

// The status is repeated in the body, so a client that keeps only the JSON still knows the kind of
// failure.
void fail(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, json{{"error", message}, {"status", status}});
}

// The last complete row of the ring (the newest may be being written).
bool latestRow(const Ring& ring, Row& row) {
  // Read once, so that the window tried below does not move while the scan loop goes on writing.
  const uint64_t last = ring.lastScan();
  // Tries at most three rows: with last = 10 these are 10, 9 and 8; with last = 2 they are 2 and
  // 1. The bound is written s + 3 > last because last - 3 would wrap around for small unsigned
  // values.
  for (uint64_t s = last; s > 0 && s + 3 > last; --s)
    if (ring.read(s, row)) return true;
  return false;
}

json pointJson(const PointInfo& info, double value, int16_t quality) {
  return json{{"point", info.point}, {"tag", info.tag},     {"value", number(value)},
              {"quality", quality},  {"status", statusText(quality)}, {"text", info.text},
              {"unit", info.unit}, {"written", info.written}};
}

// The presented token against ours, in a time that does not depend on where
// they first differ.
bool sameToken(const std::string& given, const std::string& ours) {
  // An empty token of ours never matches. The test also keeps the modulo below from dividing by
  // zero.
  if (ours.empty()) return false;
  // A difference in length is recorded here rather than returned at once, so the loop still runs
  // over the whole of the given token.
  unsigned char diff = given.size() == ours.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ ours[i % ours.size()]);
  return diff == 0;
}

// Empty parts are kept: "A,,B" gives "A", "", "B", and an empty text gives one empty string. The
// result therefore has at least one element, and getHistory refuses the empty ones.
std::vector<std::string> splitTags(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes s.size() so that a trailing comma still yields its last, empty part: "A,"
  // gives "A" and "".
  while (start <= s.size()) {
    const size_t comma = s.find(',', start);
    const size_t end = comma == std::string::npos ? s.size() : comma;
    out.push_back(s.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// The first character decides the form: '-' means an age, otherwise a 'T' anywhere means an ISO
// time, and the rest is plain milliseconds. ms is assigned only on success, so the caller's
// default survives a failure.
bool parseSince(const std::string& text, int64_t& ms) {
  if (text.empty()) return false;
  if (text[0] == '-') {
    double amount = 0;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data() + 1, end, amount);
    // The sign was skipped before the number was read, so a second one ("--5") arrives here as a
    // negative amount and is refused, as "-inf" is.
    if (ec != std::errc() || !std::isfinite(amount) || amount < 0) return false;
    // An age without a suffix counts in seconds: "-600" is ten minutes.
    double scale = 1000;
    if (p != end) {
      // Exactly one character may follow the number: "-10m" passes, "-10ms" does not.
      if (p + 1 != end) return false;
      switch (*p) {
        case 's': scale = 1000; break;
        case 'm': scale = 60e3; break;
        case 'h': scale = 3600e3; break;
        default: return false;
      }
    }
    // An age beyond the epoch means everything kept.
    const double age = amount * scale;
    // The comparison is made in double before the cast, because a huge age such as "-1e300" would
    // not fit an int64_t. "-10m" gives 10 * 60000 = 600000 ms before now.
    ms = age >= static_cast<double>(nowMs()) ? 0 : nowMs() - static_cast<int64_t>(age);
    return true;
  }
  if (text.find('T') == std::string::npos) {
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number must use up the whole text, so "123abc" is malformed rather than 123.
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    ms = v;
    return true;
  }
  std::tm tm{};
  int sec = 0, n = 0;
  // %n stores how many characters were read and is not counted in the result, hence 5 for six
  // outputs. For "2026-12-26T10:00:00Z" n is 16, which leaves ":00Z" for the optional seconds.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &n) != 5)
    return false;
  std::string rest = text.substr(static_cast<size_t>(n));
  if (!rest.empty() && rest[0] == ':') {
    int m = 0;
    if (std::sscanf(rest.c_str(), ":%2d%n", &sec, &m) != 1) return false;
    rest = rest.substr(static_cast<size_t>(m));
  }
  // Only UTC is taken: after the time there may be nothing or a "Z", so an offset such as "+02:00"
  // is refused.
  if (!(rest.empty() || rest == "Z")) return false;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || sec > 60)
    return false;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. The range
  // check above works on the numbers as written and has to come first.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the local time zone of the machine.
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  ms = static_cast<int64_t>(t) * 1000;
  return true;
}

// host is written before the port is checked, so after a false result it may already have changed;
// port changes only once the number has passed.
bool parseHostPort(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, since an IPv6 address has colons of its own.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  // The brackets are dropped because the socket calls take the bare address: "[::1]:8080" gives
  // "::1" and 8080. url() puts them back.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string p = text.substr(colon + 1);
  int v = -1;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // An empty port ("localhost:") and trailing characters are refused. Port 0 is allowed and makes
  // bind() pick a free one.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) return false;
  port = v;
  return !host.empty();
}

// Kept out of the header so that its users do not need httplib. It holds the Service by reference,
// so the Service must outlive the HttpServer.
struct HttpServer::Impl {
  Service& service;
  httplib::Server server;
  std::thread thread;
  std::string host;
  // The port asked for, until bind() replaces a 0 with the one the system gave.
  int port = 0;

  explicit Impl(Service& s) : service(s) {}

  void routes();
  void getPoints(const httplib::Request&, httplib::Response& res);
  void getPoint(const httplib::Request& req, httplib::Response& res);
  void putPoint(const httplib::Request& req, httplib::Response& res);
  void getHistory(const httplib::Request& req, httplib::Response& res);
  void getStatus(const httplib::Request&, httplib::Response& res);
  void getEvents(const httplib::Request& req, httplib::Response& res);
};

// The layout and the row come from the same ring, so the columns match even if a reload puts
// another ring in place meanwhile. When no row can be read, each value and the time are null and
// scan is 0.
void HttpServer::Impl::getPoints(const httplib::Request&, httplib::Response& res) {
  const auto ring = service.currentRing();
  Row row;
  const bool have = latestRow(*ring, row);
  json points = json::array();
  const Layout& layout = ring->layout();
  for (size_t c = 0; c < layout.points.size(); ++c)
    points.push_back(pointJson(layout.points[c], have ? row.values[c] : NAN,
                               have ? row.qualities[c] : int16_t{0}));
  reply(res, 200,
        json{{"scan", have ? row.scan : 0}, {"time", have ? json(row.timeMs) : json(nullptr)},
             {"image", layout.image}, {"points", std::move(points)}});
}

void HttpServer::Impl::getPoint(const httplib::Request& req, httplib::Response& res) {
  const std::string tag = req.matches[1];
  const auto ring = service.currentRing();
  // Looks among the shown points only, which is narrower than putPoint: a tag can be writable and
  // still give 404 here.
  const int c = ring->layout().columnOf(tag);
  if (c < 0) return fail(res, 404, "no point shown has the tag '" + tag + "'");
  Row row;
  const bool have = latestRow(*ring, row);
  json j = pointJson(ring->layout().points[static_cast<size_t>(c)], have ? row.values[c] : NAN,
                     have ? row.qualities[c] : int16_t{0});
  j["scan"] = have ? row.scan : 0;
  j["time"] = have ? json(row.timeMs) : json(nullptr);
  reply(res, 200, j);
}

// Checks run from the right to write, through the tag, to the body, so a client without the token
// learns nothing about which tags exist. Nothing is queued until all of them have passed.
void HttpServer::Impl::putPoint(const httplib::Request& req, httplib::Response& res) {
  if (service.token.empty())
    return fail(res, 403, "the API is read-only: serve was started without --token-file");
  const std::string auth = req.get_header_value("Authorization");
  const std::string scheme = "Bearer ";
  // The prefix is compared first; substr runs only when it matched, so its start cannot lie beyond
  // the end of a short or missing header.
  if (auth.compare(0, scheme.size(), scheme) != 0 ||
      !sameToken(auth.substr(scheme.size()), service.token)) {
    // HTTP requires a 401 to name the scheme it expects.
    res.set_header("WWW-Authenticate", "Bearer");
    return fail(res, 401, "a write needs the header 'Authorization: Bearer TOKEN'");
  }
  const std::string tag = req.matches[1];
  const auto ring = service.currentRing();
  // Searches the tags of the whole plant, not just the shown columns, since an input may be set on
  // any point.
  const auto it = ring->layout().plantPoint.find(tag);
  if (it == ring->layout().plantPoint.end()) return fail(res, 404, "no point has the tag '" + tag + "'");
  // The false turns exceptions off: bad JSON comes back as a discarded value, answered with 400
  // instead of ending in the exception handler's 500.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return fail(res, 400, "the body is not JSON");
  // A bare number is shorthand: the body 12.5 is treated as {"value": 12.5} and passes through the
  // same checks.
  if (body.is_number()) body = json{{"value", body}};
  if (!body.is_object()) return fail(res, 400, "the body must be {\"value\": NUMBER, \"quality\": WORD}");
  for (const auto& [key, _] : body.items())
    if (key != "value" && key != "quality")
      return fail(res, 400, "unknown member '" + key + "' (expected value and quality)");
  if (!body.contains("value") || !body["value"].is_number())
    return fail(res, 400, "'value' must be a number");
  const double value = body["value"].get<double>();
  if (!std::isfinite(value)) return fail(res, 400, "'value' must be finite");
  // Left out, the quality is 0, which statusText shows as good.
  int16_t quality = 0;
  if (body.contains("quality")) {
    const json& q = body["quality"];
    if (!q.is_number_integer() || q.get<int64_t>() < -32768 || q.get<int64_t>() > 32767)
      return fail(res, 400, "'quality' must be a whole number -32768..32767");
    quality = static_cast<int16_t>(q.get<int64_t>());
  }
  if (!service.inputs.push(Input{it->second, value, quality}))
    return fail(res, 503, "too many inputs are waiting for the next scan");
  // 202 and not 200: the input is only queued at this point. The scan named is one past the count
  // at the time of the reply.
  reply(res, 202,
        json{{"tag", tag}, {"point", it->second}, {"value", value}, {"quality", quality},
             {"scan", service.scanned.load() + 1}});
}

// Finds the columns, then the first scan in range, then copies row by row into one array per tag.
// All the arrays have the same length as "time", and index i means the same scan in each.
void HttpServer::Impl::getHistory(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("tags")) return fail(res, 400, "name the points: ?tags=A,B");
  const auto ring = service.currentRing();
  const Layout& layout = ring->layout();
  const std::vector<std::string> tags = splitTags(req.get_param_value("tags"));
  if (tags.size() > kMaxHistoryTags)
    return fail(res, 400, "at most " + std::to_string(kMaxHistoryTags) + " tags at a time");
  // Never empty after the loop, because splitTags returns at least one tag and a bad one ends the
  // request. That matters: Ring::read takes an empty list to mean all columns.
  std::vector<int> cols;
  for (const std::string& tag : tags) {
    if (tag.empty()) return fail(res, 400, "an empty tag in 'tags'");
    const int c = layout.columnOf(tag);
    if (c < 0) return fail(res, 404, "no point shown has the tag '" + tag + "'");
    cols.push_back(c);
  }
  // Zero, the epoch, stands when 'since' is missing and so selects everything kept.
  int64_t since = 0;
  if (req.has_param("since") && !parseSince(req.get_param_value("since"), since))
    return fail(res, 400,
                "'since' must be milliseconds since 1970, an ISO time such as "
                "2026-12-26T10:00:00Z, or an age such as -10m");
  const uint64_t last = ring->lastScan(), first = ring->firstScan();
  // Scans are written in time order: find the first one at or after since.
  uint64_t from = last + 1;
  // Walks back from the newest scan, so the cost follows the length of the span asked for. A row
  // that cannot be read has time -1 and is stepped over rather than taken for the boundary.
  while (from > first && from > 1) {
    const int64_t t = ring->timeOf(from - 1);
    if (t >= 0 && t < since) break;
    --from;
  }
  json times = json::array();
  std::vector<json> values(cols.size(), json::array()), qualities(cols.size(), json::array());
  Row row;
  for (uint64_t s = from; s <= last && s > 0; ++s) {
    // A row overwritten during the copy is left out whole, before anything is appended, which
    // keeps the arrays aligned.
    if (!ring->read(s, row, cols)) continue;
    times.push_back(row.timeMs);
    for (size_t k = 0; k < cols.size(); ++k) {
      // The row holds just the requested columns in their order, so the index is k and not
      // cols[k].
      values[k].push_back(number(row.values[k]));
      qualities[k].push_back(row.qualities[k]);
    }
  }
  json v = json::object(), q = json::object();
  for (size_t k = 0; k < cols.size(); ++k) {
    // A tag named twice gives one member here; both copies were filled from the same column.
    v[tags[k]] = std::move(values[k]);
    q[tags[k]] = std::move(qualities[k]);
  }
  reply(res, 200,
        json{{"tags", tags}, {"time", std::move(times)}, {"values", std::move(v)},
             {"qualities", std::move(q)}});
}

void HttpServer::Impl::getStatus(const httplib::Request&, httplib::Response& res) {
  const auto s = service.stats.summary();
  const auto ring = service.currentRing();
  // "writable" tells only whether a token is set; the token itself is not sent.
  json j = {{"version", tervin_version()},
            {"plant", service.plantName},
            {"started", service.startedMs},
            {"interval", service.options.interval},
            {"scans", ring->lastScan()},
            {"image", ring->layout().image},
            {"period_ms", {{"p50", s.p50}, {"p99", s.p99}, {"max", s.max}, {"mean", s.mean}}},
            {"calculation_ms", {{"mean", s.durationMean}, {"max", s.durationMax}}},
            {"overruns", s.overruns},
            {"history", {{"points", ring->columns()}, {"scans", ring->rows()}, {"bytes", ring->bytes()}}},
            {"inputs", {{"accepted", service.inputs.accepted()}, {"dropped", service.inputs.dropped()}}},
            {"streams", service.streams.load()},
            {"resident_bytes", residentBytes()},
            {"writable", !service.token.empty()}};
  if (service.mqtt != nullptr) j["mqtt"] = service.mqtt->status();
  reply(res, 200, j);
}

void HttpServer::Impl::getEvents(const httplib::Request& req, httplib::Response& res) {
  // Counts first and compares afterwards, so two requests at once cannot both take the last place.
  // With maxStreams = 8, the one that sees 7 gets in; the one that sees 8 gives its count back and
  // gets 503.
  if (service.streams.fetch_add(1) >= service.options.maxStreams) {
    service.streams.fetch_sub(1);
    return fail(res, 503, "too many event streams are open (--max-streams)");
  }
  res.set_header("Cache-Control", "no-store");
  // Asks a reverse proxy that honours this header to pass events on at once instead of collecting
  // them.
  res.set_header("X-Accel-Buffering", "no");
  // A new client starts at the newest event and receives only what follows. The number is shared
  // because the provider below runs again and again after this handler has returned.
  auto id = std::make_shared<uint64_t>(service.events.lastId());
  // A client that reconnects with Last-Event-ID gets what it missed, when kept.
  if (const std::string last = req.get_header_value("Last-Event-ID"); !last.empty()) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
    // An id above our newest cannot be one of ours, and waiting for it would hold back events, so
    // it is ignored. One older than the kept events is accepted and leads to a resync.
    if (ec == std::errc() && end == last.data() + last.size() && v <= *id) *id = v;
  }
  auto idle = std::make_shared<int>(-1);  // -1 before the first write
  Service* s = &service;
  res.set_chunked_content_provider(
      "text/event-stream",
      [s, id, idle](size_t, httplib::DataSink& sink) {
        // Returning false ends the stream. The wait below lasts at most 500 ms, so a stop is
        // noticed within about that time.
        if (s->stopping.load() || s->events.closed()) return false;
        // The browser reconnects after 2 s when the stream breaks.
        std::string out = *idle < 0 ? "retry: 2000\n\n" : "";
        // The result is not needed: a client that fell behind finds the resync event in out, which
        // is sent like any other text.
        s->events.next(*id, out, std::chrono::milliseconds(500));
        if (out.empty()) {
          // A comment every 15 s keeps proxies from closing the stream and
          // notices a client that went away.
          if (++*idle < 30) return true;
          out = ": keep-alive\n\n";
        }
        *idle = 0;
        return sink.write(out.data(), out.size());
      },
      [s](bool) { s->streams.fetch_sub(1); });
}

void HttpServer::Impl::routes() {
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.set_keep_alive_max_count(100);
  // An open stream occupies a pool thread for as long as it lasts. The 16 extra threads keep
  // ordinary requests served when all stream places are taken.
  const size_t threads = static_cast<size_t>(service.options.maxStreams) + 16;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});

  server.Get("/api/points", [this](const auto& req, auto& res) { getPoints(req, res); });
  // The tag is a single path segment and arrives in the handlers as matches[1].
  server.Get(R"(/api/points/([^/]+))", [this](const auto& req, auto& res) { getPoint(req, res); });
  server.Put(R"(/api/points/([^/]+))", [this](const auto& req, auto& res) { putPoint(req, res); });
  server.Get("/api/history", [this](const auto& req, auto& res) { getHistory(req, res); });
  server.Get("/api/diagnostics", [this](const auto&, auto& res) {
    // Both parts are JSON already: joined, not parsed again.
    const auto compile = service.diagnostics.load();
    const auto run = service.runtimeJson.load();
    std::string body = "{\"time\":" + std::to_string(compile ? compile->timeMs : 0) + ",\"compile\":";
    body += compile ? compile->list : "[]";
    body += ",\"run\":";
    body += run ? *run : "[]";
    body += "}";
    res.set_content(body, "application/json");
  });
  server.Get("/api/status", [this](const auto& req, auto& res) { getStatus(req, res); });
  server.Get("/api/events", [this](const auto& req, auto& res) { getEvents(req, res); });

  for (size_t i = 0; i < kWebAssetCount; ++i) {
    const Asset& a = kWebAssets[i];
    // The handler keeps a reference to the asset, so the table must live as long as the server.
    auto handler = [&a](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
      // A browser may store the file but has to ask again before using it, so a new build of the
      // web view is picked up.
      res.set_header("Cache-Control", "no-cache");
      // The web view may load scripts, styles and data from this server only. Inline scripts and
      // styles are blocked too, so they have to live in files of their own.
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data:; style-src 'self'; "
                     "connect-src 'self'; frame-ancestors 'none'");
    };
    server.Get(a.path, handler);
    if (std::string(a.path) == "/index.html") server.Get("/", handler);
  }

  // Every failure carries a JSON body, those of the library too (404 of an
  // unknown path, 405, 413 for a body over the limit, 400 for a bad request).
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // The library calls this for error replies of the handlers as well; their own message is kept.
    if (!res.body.empty()) return;
    std::string message;
    switch (res.status) {
      case 404: message = "no such resource: " + req.path; break;
      case 405: message = "method not allowed"; break;
      case 413: message = "the body is larger than " + std::to_string(kMaxBody) + " bytes"; break;
      case 414: message = "the request line is too long"; break;
      default: message = res.status >= 500 ? "the request failed" : "bad request"; break;
    }
    fail(res, res.status, message);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    // The text of the exception stays out of the reply.
    fail(res, 500, "internal error");
  });
  // Methods the routes do not take get 405 rather than the library's 404.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const bool write = req.method == "PUT";
    const bool read = req.method == "GET" || req.method == "HEAD";
    // A PUT below /api/points/ that no route matches, such as one with a further slash, still goes
    // on to routing and ends as 404.
    if (read || (write && req.path.rfind("/api/points/", 0) == 0)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Allow", req.path.rfind("/api/points/", 0) == 0 ? "GET, PUT" : "GET");
    fail(res, 405, "method " + req.method + " not allowed on " + req.path);
    return httplib::Server::HandlerResponse::Handled;
  });
}

HttpServer::HttpServer(Service& service) : impl_(std::make_unique<Impl>(service)) { impl_->routes(); }

// The thread has to be joined before impl_ goes away: it uses the server inside, and destroying a
// joinable std::thread terminates the process.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& where, std::string& error) {
  if (!parseHostPort(where, impl_->host, impl_->port)) {
    error = "--http needs HOST:PORT, not '" + where + "'";
    return false;
  }
  // The port the system chose is stored, so url() shows the real one and not 0.
  if (impl_->port == 0) {
    const int port = impl_->server.bind_to_any_port(impl_->host);
    if (port > 0) {
      impl_->port = port;
      return true;
    }
  } else if (impl_->server.bind_to_port(impl_->host, impl_->port)) {
    return true;
  }
  // errno may be 0 after a failed bind, and strerror would then report success, so "address in
  // use" stands in.
  error = "cannot listen on " + where + ": " + std::strerror(errno ? errno : EADDRINUSE);
  return false;
}

std::string HttpServer::url() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" + std::to_string(impl_->port) + "/";
}

// Needs a successful bind() first, since the thread only listens on the socket already bound.
void HttpServer::start() {
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void HttpServer::stop() {
  // Makes stop() harmless before start() and when called again, as the destructor does after an
  // explicit stop.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace tervin::serve
