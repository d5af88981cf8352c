#include "Scenario/DefaultScenario.h"

namespace emu::tool {

// Kept byte for byte equal to Scenarios/default.json, so the built-in
// scenario is also an example of the format.
const char *DefaultScenarioText() {
  return R"json({
  "name": "default",
  "description": "The whole system at work: load with the console at 115200 baud and DEBUG_ERROR|DEBUG_INFO, End-of-DXE, ready-to-lock, a stored value, a block in SMRAM that is refused, a block with a non-zero Operation, and a call of the controller service.",
  "platform": {
    "cpus": 2,
    "smram": [
      { "cpuStart": "0x7F000000", "size": "0x00800000", "state": "0x1A" }
    ],
    "cpuHob": { "sizeOfMemorySpace": 39 },
    "gcd": [
      { "base": "0x10000000", "length": "0x1F000000", "type": "systemMemory", "capabilities": "PRESENT|INITIALIZED|TESTED|WB" },
      { "base": "0x2F000000", "length": "0x01000000", "type": "reserved", "capabilities": "PRESENT|INITIALIZED|WB" }
    ],
    "memoryAttributesTable": {
      "descriptorSize": 48,
      "entries": [
        { "type": "runtimeServicesCode", "physicalStart": "0x2E000000", "pages": 16, "attribute": "RUNTIME|RO" },
        { "type": "runtimeServicesData", "physicalStart": "0x2E010000", "pages": 16, "attribute": "RUNTIME|XP" }
      ]
    },
    "console": { "baud": 115200, "level": "DEBUG_ERROR|DEBUG_INFO" },
    "protocols": {
      "pointerChecker": true,
      "operation": { "present": true, "returns": "EFI_SUCCESS" },
      "variable": { "present": true }
    }
  },
  "events": [
    { "event": "load" },
    { "event": "endOfDxe" },
    { "event": "readyToLock" },
    {
      "event": "smi", "label": "store a value", "value": "0xE0", "cpu": 0, "rbx": "0x20000000",
      "block": { "operation": 0, "barHmbxCtl": "0x12345678", "status": "0xA5A5A5A5", "fill": "0x5A" }
    },
    {
      "event": "smi", "label": "a block in SMRAM is refused", "rbx": "0x7F7FF000",
      "block": { "operation": 0, "barHmbxCtl": "0xDEADBEEF", "status": "0xA5A5A5A5" }
    },
    {
      "event": "smi", "label": "a non-zero Operation stores nothing", "cpu": 1, "rbx": "0xFFFFFFFF20000100",
      "block": { "operation": 1, "barHmbxCtl": "0x0BADF00D", "status": "0x11223344" }
    },
    { "event": "serviceCall", "label": "another SMM driver asks for the controller operation" }
  ]
}
)json";
}

} // namespace emu::tool
