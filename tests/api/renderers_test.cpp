// /summary read back with jansson, /metrics read line by line: every field
// of a full record lands where the README says, unavailable values are null
// or absent, and text from outside is escaped, never passed through.
#include <gtest/gtest.h>
#include <jansson.h>

#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/metrics_text.h"
#include "api/summary_json.h"
#include "sample_rig.h"

namespace {

using Json = std::unique_ptr<json_t, decltype(&json_decref)>;

Json parse(const std::string& text) {
  json_error_t error;
  Json root(json_loads(text.c_str(), 0, &error), &json_decref);
  EXPECT_TRUE(root) << error.text << "\n" << text;
  return root;
}

// The member at a path of keys and array indexes, "devices/0/name".
const json_t* at(const json_t* root, const std::string& path) {
  const json_t* here = root;
  std::stringstream parts(path);
  std::string part;
  while (here != nullptr && std::getline(parts, part, '/'))
    here = json_is_array(here) ? json_array_get(here, std::stoul(part)) : json_object_get(here, part.c_str());
  return here;
}

std::string text_at(const json_t* root, const std::string& path) {
  const json_t* value = at(root, path);
  EXPECT_TRUE(json_is_string(value)) << path;
  return json_is_string(value) ? std::string(json_string_value(value), json_string_length(value)) : "";
}

double number_at(const json_t* root, const std::string& path) {
  const json_t* value = at(root, path);
  EXPECT_TRUE(json_is_number(value)) << path;
  return json_number_value(value);
}

TEST(SummaryJson, EveryFieldOfAFullRecord) {
  const Json root = parse(render_summary_json(sample_rig()));
  const json_t* s = root.get();
  struct Text {
    const char* path;
    std::string value;
  };
  const Text texts[] = {
      {"version", "1.2.3"},
      {"started_at", "2024-06-01T12:00:00Z"},
      {"node/url", "http://user:xxxx@node.example:8332"},
      {"node/state", "answering"},
      {"node/longpoll", "holding"},
      {"node/requests/2/method", "submitblock"},
      {"node/requests/2/connection", "submit"},
      {"devices/0/kind", "GPU"},
      {"devices/0/pci_bus_id", "0000:65:00.0"},
      {"devices/0/name", "Card \"Fast\" \\ model\nB \xEF\xBF\xBD"},
      {"devices/0/state", "hot"},
      {"devices/1/state", "backing_off"},
      {"devices/2/kind", "CPU"},
      {"devices/2/name", "4 threads"},
      {"devices/2/pci_bus_id", ""},
      {"devices/2/state", "mining"},
      {"blocks/last_accepted_at", "2024-06-01T12:03:00Z"},
      {"blocks/last_refusals/0/verdict", "lost"},
      {"blocks/last_refusals/0/reason", "the chain moved on"},
      {"blocks/last_refusals/0/found_at", "2024-06-01T12:04:00Z"},
      {"blocks/last_refusals/1/reason", "high-hash"},
      {"blocks/found/0/device", "GPU"},
      {"blocks/found/1/device", "GPU 2"},
      {"blocks/found/1/verdict", "refused"},
      {"blocks/found/3/verdict", "lost"},
      {"blocks/found/4/verdict", "pending"},
      {"blocks/found/4/hash", std::string(60, '0') + "8133"},
  };
  for (const Text& t : texts) EXPECT_EQ(text_at(s, t.path), t.value) << t.path;
  struct Number {
    const char* path;
    double value;
  };
  const Number numbers[] = {
      {"uptime_seconds", 3725.5},
      {"rate_history_span_seconds", 10},
      {"node/index", 1},
      {"node/state_seconds", 12.25},
      {"node/height", 812345},
      {"node/template_age_seconds", 0.75},
      {"node/last_switch_seconds", 0.0125},
      {"node/requests/1/node", 1},
      {"node/requests/1/count", 7},
      {"devices/0/index", 0},
      {"devices/0/rate_10s", 1.5e9},
      {"devices/0/rate_60s", 1.25e9},
      {"devices/0/rate_since_start", 1.125e9},
      {"devices/0/rate_history/2", 1.5e9},
      {"devices/0/temperature_c", 83},
      {"devices/0/power_watts", 212.5},
      {"devices/0/failures", 2},
      {"devices/1/index", 2},
      {"devices/2/rate_10s", 2000.25},
      {"totals/devices", 3},
      {"totals/rate_60s", 1.25e9 + 1999.75},
      {"blocks/accepted", 5},
      {"blocks/refused", 3},
      {"blocks/lost", 1},
      {"blocks/refused_by_reason/high-hash", 1},
      {"blocks/found/2/height", 812342},
  };
  for (const Number& n : numbers) EXPECT_DOUBLE_EQ(number_at(s, n.path), n.value) << n.path;
  // Counters stay exact integers past 2^53.
  EXPECT_EQ(json_integer_value(at(s, "devices/0/hashes")), 9007199254740993ll);
  EXPECT_EQ(json_integer_value(at(s, "totals/hashes")), 9007199254740993ll + 500 + 123456);
  EXPECT_EQ(json_array_size(at(s, "devices")), 3u);
  EXPECT_EQ(json_array_size(at(s, "blocks/found")), 5u);
  EXPECT_EQ(json_array_size(at(s, "blocks/last_refusals")), 2u);
  EXPECT_EQ(json_array_size(at(s, "devices/0/rate_history")), 3u);
  EXPECT_EQ(json_object_size(at(s, "blocks/refused_by_reason")), 2u);
  EXPECT_TRUE(json_is_integer(at(s, "blocks/refused_by_reason/bad \"cb\"\n")));
}

TEST(SummaryJson, UnavailableValuesAreNull) {
  RigStatus rig = sample_rig();
  rig.started_at = {};
  rig.node.template_age_seconds = -1;
  rig.node.last_switch_seconds = -1;
  rig.devices[0].rate_10s = std::numeric_limits<double>::quiet_NaN();
  rig.recent_blocks[0].found_at = {};
  rig.recent_blocks[2].verdict = BlockVerdict::pending;  // no accepted block left
  const Json root = parse(render_summary_json(rig));
  const char* nulls[] = {"started_at",
                         "node/template_age_seconds",
                         "node/last_switch_seconds",
                         "devices/0/rate_10s",
                         "devices/1/temperature_c",
                         "devices/1/power_watts",
                         "devices/2/temperature_c",
                         "blocks/found/0/found_at",
                         "blocks/last_accepted_at"};
  for (const char* path : nulls) EXPECT_TRUE(json_is_null(at(root.get(), path))) << path;
  EXPECT_TRUE(json_is_number(at(root.get(), "devices/0/temperature_c")));
}

TEST(SummaryJson, AnEmptyRecordStillHasTheWholeShape) {
  const Json root = parse(render_summary_json(RigStatus{}));
  for (const char* path : {"devices", "node/requests", "blocks/found", "blocks/last_refusals"})
    EXPECT_EQ(json_array_size(at(root.get(), path)), 0u) << path;
  EXPECT_EQ(text_at(root.get(), "node/state"), "connecting");
  EXPECT_EQ(text_at(root.get(), "node/longpoll"), "starting");
  EXPECT_EQ(json_integer_value(at(root.get(), "totals/hashes")), 0);
}

// ---- /metrics

struct Exposition {
  std::map<std::string, std::string> help, type;  // by family
  std::map<std::string, std::string> samples;     // "name{labels}" -> value
  std::vector<std::string> order;                 // families in the order of their TYPE line
};

// Reads the text as a scraper must be able to: every line a comment of the
// two kinds or a sample of a family whose TYPE came before it, and each
// family's samples together.
Exposition read_exposition(const std::string& text) {
  Exposition out;
  const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*\})? (\S+)$)");
  std::istringstream lines(text);
  std::string line, current;
  std::set<std::string> closed;
  EXPECT_EQ(text.back(), '\n');
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      const std::string name = line.substr(7, space - 7);
      auto& slot = line[2] == 'H' ? out.help : out.type;
      EXPECT_EQ(slot.count(name), 0u) << "two " << line.substr(2, 4) << " lines for " << name;
      slot[name] = line.substr(space + 1);
      if (line[2] == 'T') {
        if (!current.empty()) closed.insert(current);
        current = name;
        out.order.push_back(name);
      }
      continue;
    }
    std::smatch parts;
    if (!std::regex_match(line, parts, sample)) {
      ADD_FAILURE() << "not a sample line: " << line;
      continue;
    }
    EXPECT_EQ(parts[1].str(), current) << "sample outside its family: " << line;
    EXPECT_EQ(closed.count(parts[1].str()), 0u) << line;
    const std::string key = parts[1].str() + parts[2].str();
    EXPECT_EQ(out.samples.count(key), 0u) << "repeated series " << key;
    out.samples[key] = parts[3].str();
  }
  return out;
}

TEST(MetricsText, FamiliesFollowTheNamingRulesAndCarryEveryValue) {
  const Exposition e = read_exposition(render_metrics_text(sample_rig()));
  for (const auto& [name, type] : e.type) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind("tamrix_", 0), 0u);
    EXPECT_EQ(type == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0);
    EXPECT_TRUE(type == "counter" || type == "gauge");
    EXPECT_EQ(e.help.count(name), 1u);
  }
  const std::string gpu0 = R"(kind="GPU",index="0",pci_bus_id="0000:65:00.0")";
  const std::string gpu2 = R"(kind="GPU",index="2",pci_bus_id="0000:b3:00.0")";
  const std::string cpu = R"(kind="CPU",index="0",pci_bus_id="")";
  const std::map<std::string, std::string> expected = {
      {R"(tamrix_build_info{version="1.2.3"})", "1"},
      {"tamrix_start_time_seconds", "1717243200"},
      {"tamrix_device_info{" + gpu0 + R"(,name="Card \"Fast\" \\ model\nB )" + "\xEF\xBF\xBD" + "\"}", "1"},
      {"tamrix_device_hashes_total{" + gpu0 + "}", "9007199254740993"},
      {"tamrix_device_hashes_total{" + gpu2 + "}", "500"},
      {"tamrix_device_hashes_total{" + cpu + "}", "123456"},
      {"tamrix_device_temperature_celsius{" + gpu0 + "}", "83"},
      {"tamrix_device_power_watts{" + gpu0 + "}", "212.5"},
      {"tamrix_device_state{" + gpu0 + R"(,state="hot"})", "1"},
      {"tamrix_device_state{" + gpu0 + R"(,state="mining"})", "0"},
      {"tamrix_device_state{" + gpu2 + R"(,state="backing_off"})", "1"},
      {"tamrix_device_state{" + cpu + R"(,state="mining"})", "1"},
      {"tamrix_device_state{" + cpu + R"(,state="waiting"})", "0"},
      {"tamrix_device_failures_total{" + gpu0 + "}", "2"},
      {"tamrix_blocks_accepted_total", "5"},
      {R"(tamrix_blocks_refused_total{reason="high-hash"})", "1"},
      {R"(tamrix_blocks_refused_total{reason="bad \"cb\"\n"})", "1"},
      {R"(tamrix_blocks_refused_total{reason="unknown"})", "1"},  // 3 refused, 2 with a reason
      {"tamrix_blocks_lost_total", "1"},
      {R"(tamrix_node_info{node="1",url="http://user:xxxx@node.example:8332"})", "1"},
      {R"(tamrix_node_state{state="answering"})", "1"},
      {R"(tamrix_node_state{state="failing"})", "0"},
      {"tamrix_node_state_duration_seconds", "12.25"},
      {"tamrix_node_height", "812345"},
      {"tamrix_node_template_age_seconds", "0.75"},
      {R"(tamrix_node_longpoll_state{state="holding"})", "1"},
      {R"(tamrix_node_longpoll_state{state="unsupported"})", "0"},
      {"tamrix_node_tip_switch_latency_seconds", "0.0125"},
      {R"(tamrix_node_requests_total{method="getblocktemplate",connection="fetch",node="1"})", "7"},
      {R"(tamrix_node_requests_total{method="submitblock",connection="submit",node="1"})", "3"},
      {R"(tamrix_node_requests_total{method="getblocktemplate",connection="longpoll",node="1"})", "4"},
  };
  for (const auto& [series, value] : expected) {
    const auto found = e.samples.find(series);
    ASSERT_NE(found, e.samples.end()) << series;
    EXPECT_EQ(found->second, value) << series;
  }
  // Unreadable temperatures and powers are absent, not zero.
  EXPECT_EQ(e.samples.count("tamrix_device_temperature_celsius{" + gpu2 + "}"), 0u);
  EXPECT_EQ(e.samples.count("tamrix_device_power_watts{" + cpu + "}"), 0u);
  // One state series per state and device.
  size_t state_series = 0;
  for (const auto& [series, value] : e.samples) state_series += series.rfind("tamrix_device_state{", 0) == 0;
  EXPECT_EQ(state_series, 3u * 4u);
}

TEST(MetricsText, GaugesWithoutAValueLeaveTheirFamilyOut) {
  RigStatus rig = sample_rig();
  rig.started_at = {};
  rig.node.template_age_seconds = -1;
  rig.node.last_switch_seconds = -1;
  rig.blocks_refused = 0;
  rig.refusals_by_reason.clear();
  for (DeviceStatus& device : rig.devices) device.temperature_c = device.power_watts = -1;
  const Exposition e = read_exposition(render_metrics_text(rig));
  for (const char* family : {"tamrix_start_time_seconds", "tamrix_node_template_age_seconds",
                             "tamrix_node_tip_switch_latency_seconds", "tamrix_blocks_refused_total",
                             "tamrix_device_temperature_celsius", "tamrix_device_power_watts"})
    EXPECT_EQ(e.type.count(family), 0u) << family;
  EXPECT_EQ(e.type.count("tamrix_blocks_accepted_total"), 1u);
}

TEST(MetricsText, LabelValuesAndSampleValuesAreWrittenAsTheFormatSpells) {
  struct Label {
    std::string in, out;
  };
  const Label labels[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"tab\tstays", "tab\tstays"},
      {"bad\xC3", "bad\xEF\xBF\xBD"},
  };
  for (const Label& l : labels) EXPECT_EQ(escape_label_value(l.in), l.out) << l.in;
  struct Value {
    double in;
    const char* out;
  };
  const Value values[] = {{0, "0"},       {1, "1"},           {212.5, "212.5"},
                          {1e21, "1e+21"}, {0.1, "0.1"},       {-2.5, "-2.5"},
                          {std::numeric_limits<double>::infinity(), "+Inf"},
                          {-std::numeric_limits<double>::infinity(), "-Inf"},
                          {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const Value& v : values) EXPECT_EQ(sample_value_text(v.in), v.out) << v.out;
}

}  // namespace
