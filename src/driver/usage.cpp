#include "driver/usage.h"

#include <cstdio>
#include <string>
#include <vector>

#include "gpu/backend.h"
#include "node/terminal_text.h"

void print_banner() {
  std::fputs("tamrix-miner v" TAMRIX_VERSION " - TAMRIX SHA3-512 Unified CPU+GPU Miner\n", stdout);
}

void print_help() {
  // One format with no arguments, so each %% prints as a single percent sign.
  std::printf(
      "\n"
      "Usage:\n"
      "  tamrix-miner [OPTIONS] -o <url> -u <user> -p <pass> --coinbase-addr=<addr>\n"
      "  tamrix-miner [OPTIONS] --benchmark\n"
      "\n"
      "Mining options:\n"
      "  -o <url>              tamrixd RPC URL (e.g. http://127.0.0.1:18444)\n"
      "  -u <user>             RPC username\n"
      "  -p <pass>             RPC password\n"
      "  --coinbase-addr=ADDR  TAMRIX address for mining rewards\n"
      "\n"
      "Device selection:\n"
      "  --cpu-only            CPU mining only (no GPU)\n"
      "  --gpu-only            GPU mining only (no CPU) [default if no --cpu-threads]\n"
      "  --cpu-threads N       Number of CPU mining threads (enables CPU mining)\n"
      "  -d N                  Select GPU device index (default: 0)\n"
      "  --no-gpu              Alias for --cpu-only\n"
      "\n"
      "Performance:\n"
      "  --power-limit N       Set GPU power to N%% of TDP (requires root)\n"
      "  --batch-size N        GPU nonces per kernel launch (default: 1048576)\n"
      "\n"
      "Benchmark:\n"
      "  --benchmark           Run hash rate benchmark (no network needed)\n"
      "  --bench-duration N    Benchmark duration in seconds (default: 5)\n"
      "\n"
      "General:\n"
      "  -h, --help            Show this help\n"
      "  -v, --version         Show version\n"
      "\n"
      "Examples:\n"
      "  # GPU only (default)\n"
      "  tamrix-miner -o http://127.0.0.1:18444 -u user -p pass --coinbase-addr=tamrixrt1q...\n"
      "\n"
      "  # CPU only, 8 threads\n"
      "  tamrix-miner --cpu-only --cpu-threads 8 -o http://... -u user -p pass --coinbase-addr=...\n"
      "\n"
      "  # GPU + CPU combined\n"
      "  tamrix-miner --cpu-threads 4 -o http://... -u user -p pass --coinbase-addr=...\n"
      "\n"
      "  # Benchmark everything\n"
      "  tamrix-miner --benchmark --cpu-threads 8\n"
      "\n"
      "  # GPU at 50%% power\n"
      "  tamrix-miner --power-limit 50 -o http://... -u user -p pass --coinbase-addr=...\n");
  // Options beyond the ones above, in a section of their own, so that the
  // lines above stay as they always were.
  std::fputs(
      "\n"
      "Rig, node and API:\n"
      "  -d LIST               Mine on several GPUs: -d 0,2,3 or -d all\n"
      "  --list-devices        List the GPUs this build can mine on, then exit\n"
      "  --batch-size 0        Size each GPU launch by time (10 to 40 ms) instead\n"
      "  --temp-limit C        Pause a GPU at C degrees until it is 5 degrees cooler\n"
      "  --backup-node URL     Mine on this node while the main one fails (repeatable;\n"
      "                        credentials in the URL: http://user:pass@host:port)\n"
      "  --api-bind [ADDR:]PORT  Serve a read-only HTTP API (address 127.0.0.1 unless given)\n"
      "  --api-token TOKEN     Bearer token the API requires (needed off loopback)\n",
      stdout);
}

void print_device_list() {
  std::string why;
  const std::vector<GpuDeviceInfo> devices = gpu_list_devices(&why);
  if (devices.empty()) {
    std::printf("No GPU to mine on: %s\n", terminal_text(why).c_str());
    return;
  }
  for (const GpuDeviceInfo& device : devices) {
    std::printf("GPU %d: %s %s, %.1f GiB (%s)\n", device.index,
                device.pci_bus_id.empty() ? "(no PCI bus id)" : terminal_text(device.pci_bus_id).c_str(),
                terminal_text(device.name).c_str(), static_cast<double>(device.memory_bytes) / (1u << 30),
                terminal_text(device.runtime).c_str());
  }
}
