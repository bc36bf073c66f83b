// Machines served by the fake NVML library in the GPU tests.
#pragma once

namespace tarn::test {

// Two A100s joined by four NVLink links each, GPU 0 split into one MIG instance (index 2),
// and a passively cooled L40S without NVLink (index 3).
inline constexpr const char* kFourDeviceMachine = R"({
  "driverVersion": "550.54.15",
  "writeLog": "${DIR}/writes.log",
  "callLog": "${DIR}/calls.log",
  "gpus": [
    {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-aaaa-0000", "pciBusId": "00000000:07:00.0",
     "serial": "1320221000001", "memoryTotal": 85899345920, "memoryUsed": 1073741824,
     "utilGpu": 37, "utilMemory": 12, "temperature": 41, "memoryTemperature": 38,
     "powerUsage": 61234, "powerLimit": 400000, "powerMinLimit": 100000,
     "powerMaxLimit": 400000,
     "clocks": {"graphics": 1410, "sm": 1410, "memory": 1593},
     "maxClocks": {"graphics": 1410, "sm": 1410, "memory": 1593},
     "computeCapability": [8, 0], "pcieGen": 4, "pcieGenMax": 4, "pcieWidth": 16,
     "pcieWidthMax": 16, "pcieReplayCounter": 3, "fanSpeed": 0, "throttleReasons": 0x104,
     "eccCorrected": 5, "eccUncorrected": 0, "retiredSingleBit": 2, "retiredDoubleBit": 0,
     "retiredPending": 1,
     "processes": [{"pid": 4242, "usedMemory": 1048576}, {"pid": 4343, "usedMemory": 1048576}],
     "nvlinks": [{"state": 1, "remotePciBusId": "00000000:0F:00.0"},
                 {"state": 1, "remotePciBusId": "00000000:0F:00.0"},
                 {"state": 0},
                 {"state": 1, "remotePciBusId": "00000000:0F:00.0"},
                 {"state": 1, "remotePciBusId": "00000000:0F:00.0"}]},
    {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-bbbb-1111", "pciBusId": "00000000:0F:00.0",
     "serial": "1320221000002", "memoryTotal": 85899345920, "memoryUsed": 0,
     "utilGpu": 0, "utilMemory": 0, "temperature": 35, "memoryTemperature": 0,
     "powerUsage": 55000, "powerLimit": 400000, "powerMinLimit": 100000,
     "powerMaxLimit": 400000,
     "clocks": {"graphics": 210, "sm": 210, "memory": 1593},
     "maxClocks": {"graphics": 1410, "sm": 1410, "memory": 1593},
     "computeCapability": [8, 0], "pcieGen": 4, "pcieGenMax": 4, "pcieWidth": 16,
     "pcieWidthMax": 16, "throttleReasons": 1, "processes": [],
     "nvlinks": [{"state": 1, "remotePciBusId": "00000000:07:00.0"},
                 {"state": 1, "remotePciBusId": "00000000:07:00.0"},
                 {"state": 1, "remotePciBusId": "00000000:07:00.0"},
                 {"state": 1, "remotePciBusId": "00000000:07:00.0"}]},
    {"name": "NVIDIA A100-SXM4-80GB MIG 3g.40gb", "uuid": "MIG-cccc-2222",
     "memoryTotal": 42949672960, "memoryUsed": 0, "migParent": 0,
     "utilGpu": 0, "utilMemory": 0, "temperature": 41, "powerUsage": 0, "powerLimit": 400000},
    {"name": "NVIDIA L40S", "uuid": "GPU-dddd-3333", "pciBusId": "00000000:81:00.0",
     "memoryTotal": 48305799168, "memoryUsed": 0, "utilGpu": 0, "utilMemory": 0,
     "temperature": 30, "powerUsage": 30000, "powerLimit": 350000,
     "enforcedPowerLimit": 296000, "powerMinLimit": 100000, "powerMaxLimit": 350000,
     "clocks": {"graphics": 210, "memory": 9001},
     "maxClocks": {"graphics": 2520, "memory": 9001},
     "appClocks": {"memory": 9001},
     "computeCapability": [8, 9], "pcieGen": 4, "pcieGenMax": 4, "pcieWidth": 8,
     "pcieWidthMax": 16}
  ]
})";

}  // namespace tarn::test
