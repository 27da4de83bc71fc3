#pragma once

#include <chrono>

#include "driver/rig_status.h"

// A rig with something in every field: two GPUs (one hot, one whose
// temperature and power cannot be read, with a name and a reason that need
// escaping), the CPU, a node with requests on three connections, and blocks
// of every verdict.
inline RigStatus sample_rig() {
  using namespace std::chrono;
  const system_clock::time_point start = system_clock::time_point(seconds(1717243200));  // 2024-06-01T12:00:00Z
  RigStatus rig;
  rig.version = "1.2.3";
  rig.started_at = start;
  rig.uptime_seconds = 3725.5;
  DeviceStatus gpu0;
  gpu0.kind = "GPU";
  gpu0.index = 0;
  gpu0.pci_bus_id = "0000:65:00.0";
  gpu0.name = "Card \"Fast\" \\ model\nB \xFF";
  gpu0.hashes = 9007199254740993ull;  // above 2^53: must stay exact
  gpu0.rate_10s = 1.5e9;
  gpu0.rate_60s = 1.25e9;
  gpu0.rate_since_start = 1.125e9;
  gpu0.rate_history = {1.0e9, 1.2e9, 1.5e9};
  gpu0.temperature_c = 83;
  gpu0.power_watts = 212.5;
  gpu0.state = DeviceState::hot;
  gpu0.failures = 2;
  DeviceStatus gpu1;
  gpu1.kind = "GPU";
  gpu1.index = 2;
  gpu1.pci_bus_id = "0000:b3:00.0";
  gpu1.name = "Other card";
  gpu1.hashes = 500;
  gpu1.rate_10s = 50;
  gpu1.state = DeviceState::backing_off;
  gpu1.temperature_c = 0;  // unavailable
  gpu1.power_watts = -1;   // unavailable
  DeviceStatus cpu;
  cpu.kind = "CPU";
  cpu.name = "4 threads";
  cpu.hashes = 123456;
  cpu.rate_10s = 2000.25;
  cpu.rate_60s = 1999.75;
  cpu.rate_since_start = 2001;
  cpu.state = DeviceState::mining;
  rig.devices = {gpu0, gpu1, cpu};
  rig.rate_10s = 1.5e9 + 50 + 2000.25;
  rig.rate_60s = 1.25e9 + 1999.75;
  rig.rate_since_start = 1.125e9 + 2001;
  rig.node.url = "http://user:xxxx@node.example:8332";
  rig.node.index = 1;
  rig.node.state = NodeState::answering;
  rig.node.state_seconds = 12.25;
  rig.node.height = 812345;
  rig.node.template_age_seconds = 0.75;
  rig.node.longpoll = LongpollState::holding;
  rig.node.last_switch_seconds = 0.0125;
  rig.node.requests = {{"getblocktemplate", "fetch", 0, 10},
                       {"getblocktemplate", "fetch", 1, 7},
                       {"submitblock", "submit", 1, 3},
                       {"getblocktemplate", "longpoll", 1, 4}};
  rig.blocks_accepted = 5;
  rig.blocks_refused = 3;
  rig.refusals_by_reason = {{"high-hash", 1}, {"bad \"cb\"\n", 1}};
  rig.blocks_lost = 1;
  const auto block = [&](int32_t height, const char* device, int minute, BlockVerdict verdict, const char* reason) {
    FoundBlock found;
    found.height = height;
    found.hash_hex = std::string(60, '0') + std::to_string(1000 + height).substr(0, 4);
    found.device = device;
    found.found_at = start + minutes(minute);
    found.verdict = verdict;
    found.reason = reason;
    return found;
  };
  rig.recent_blocks = {block(812340, "GPU", 1, BlockVerdict::accepted, ""),
                       block(812341, "GPU 2", 2, BlockVerdict::refused, "high-hash"),
                       block(812342, "CPU", 3, BlockVerdict::accepted, ""),
                       block(812343, "GPU", 4, BlockVerdict::lost, "the chain moved on"),
                       block(812344, "GPU", 5, BlockVerdict::pending, "")};
  return rig;
}
