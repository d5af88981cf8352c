// The processor's CPUID answers, per machine: leaf -> registers. A leaf not
// in the table answers zeros, as a processor does above its highest leaf.
#pragma once

#include <cstdint>
#include <map>

namespace emu {

struct CpuidAnswer {
  uint32_t Eax = 0;
  uint32_t Ebx = 0;
  uint32_t Ecx = 0;
  uint32_t Edx = 0;
};

class CpuidTable {
public:
  // Highest extended leaf 0x80000008, 39 physical address bits.
  CpuidTable() {
    mLeaves[0x00000000] = CpuidAnswer{0x16, 0x756E6547, 0x6C65746E, 0x49656E69};
    SetHighestExtendedLeaf(0x80000008);
    SetPhysicalAddressBits(39);
  }

  void Set(uint32_t Leaf, CpuidAnswer Answer) { mLeaves[Leaf] = Answer; }
  void Erase(uint32_t Leaf) { mLeaves.erase(Leaf); }
  CpuidAnswer Get(uint32_t Leaf) const {
    auto It = mLeaves.find(Leaf);
    return It == mLeaves.end() ? CpuidAnswer{} : It->second;
  }

  void SetHighestExtendedLeaf(uint32_t Leaf) { mLeaves[0x80000000].Eax = Leaf; }
  // Leaf 0x80000008 EAX: linear bits 48 in 15:8, physical bits in 7:0.
  void SetPhysicalAddressBits(uint8_t Bits) { mLeaves[0x80000008].Eax = 0x3000u | Bits; }

  const std::map<uint32_t, CpuidAnswer> &Leaves() const { return mLeaves; }

private:
  std::map<uint32_t, CpuidAnswer> mLeaves;
};

} // namespace emu
