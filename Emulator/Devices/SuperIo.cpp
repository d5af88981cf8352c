/*
 * Models a configuration port pair that answers only in configuration mode. WriteByte watches for
 * the entry key, then takes index writes and passes data to WriteData; ReadByte mirrors this.
 * Registers below 0x30 are shared by all logical devices, while the rest are kept per device and
 * reached through the current selection. Storing a device register calls Changed, whether through
 * the ports or SetRegister.
 */
#include "SuperIo.h"

namespace emu {

namespace {

constexpr uint8_t kLogicalDevice = 0x07;
constexpr uint8_t kChipIdHigh = 0x20;
constexpr uint8_t kChipIdLow = 0x21;
constexpr uint8_t kFirstDeviceRegister = 0x30;

bool IsDocumentedDeviceRegister(uint8_t Reg) { return Reg == 0x30 || Reg == 0x60 || Reg == 0x61 || Reg == 0x70 || Reg == 0x71; }

} // namespace

SuperIo::SuperIo(uint16_t ChipId, const std::array<uint8_t, kDeviceCount> &Activate, const std::array<uint16_t, kDeviceCount> &IoBases,
                 bool ConfigMode)
    : mConfigMode(ConfigMode), mStartedInConfigMode(ConfigMode) {
  mGlobals[kChipIdHigh] = uint8_t(ChipId >> 8);
  mGlobals[kChipIdLow] = uint8_t(ChipId & 0xFF);
  for (size_t Device = 0; Device < kDeviceCount; ++Device) {
    // Device arrays start at register 0x30, so register 0x60 sits at index 0x30. These initial
    // values are stored without calling Changed.
    mDevices[Device][0x30 - kFirstDeviceRegister] = Activate[Device];
    mDevices[Device][0x60 - kFirstDeviceRegister] = uint8_t(IoBases[Device] >> 8);
    mDevices[Device][0x61 - kFirstDeviceRegister] = uint8_t(IoBases[Device] & 0xFF);
  }
}

uint8_t SuperIo::Register(uint8_t Device, uint8_t Reg) const {
  // This test comes first, so a nonexistent device reads 0xFF even for a shared register.
  if (Device >= kDeviceCount) {
    return 0xFF;
  }
  return Reg < kFirstDeviceRegister ? mGlobals[Reg] : mDevices[Device][Reg - kFirstDeviceRegister];
}

void SuperIo::SetRegister(uint8_t Device, uint8_t Reg, uint8_t Value) {
  if (Reg < kFirstDeviceRegister) {
    mGlobals[Reg] = Value;
  } else if (Device < kDeviceCount) {
    mDevices[Device][Reg - kFirstDeviceRegister] = Value;
    Changed(Reg);
  }
}

uint8_t SuperIo::ReadByte(uint8_t Offset) {
  if (!mConfigMode) {
    ++mIgnored;
    return 0xFF;
  }
  return Offset == 0 ? mIndex : ReadData();
}

void SuperIo::WriteByte(uint8_t Offset, uint8_t Value) {
  if (!mConfigMode) {
    // Entry takes two key writes in a row to the index port. Second must be worked out before
    // mKeyHalf is overwritten. Key, other byte, key leaves only half an entry, and one more key
    // completes it; a first key is not counted as ignored.
    bool Second = Offset == 0 && Value == kEnterKey && mKeyHalf;
    mKeyHalf = Offset == 0 && Value == kEnterKey && !Second;
    if (Second) {
      mConfigMode = true;
      ++mEntries;
    } else if (!mKeyHalf) {
      ++mIgnored;
    }
    return;
  }
  // The exit key is caught before it can become an index. mIndex and the registers keep their
  // values for the next entry.
  if (Offset == 0 && Value == kExitKey) {
    mConfigMode = false;
    mKeyHalf = false;
    return;
  }
  if (Offset == 0) {
    mIndex = Value;
  } else {
    WriteData(Value);
  }
}

uint8_t SuperIo::ReadData() {
  if (mIndex < kFirstDeviceRegister) {
    return mGlobals[mIndex];
  }
  if (SelectedDevice() >= kDeviceCount) {
    mNotes.Add(FormatNote("read of register 0x%02x with logical device 0x%02x selected, which does not exist", mIndex, SelectedDevice()));
    return 0xFF;
  }
  return mDevices[SelectedDevice()][mIndex - kFirstDeviceRegister];
}

void SuperIo::WriteData(uint8_t Value) {
  // Logged before the checks below, so ignored and dropped writes appear too.
  if (mWrites.size() < kWriteLogCap) {
    mWrites.push_back(SuperIoWrite{mIndex, Value, SelectedDevice()});
  }
  if (mIndex < kFirstDeviceRegister) {
    if (mIndex == kChipIdHigh || mIndex == kChipIdLow) {
      mNotes.Add(FormatNote("write 0x%02x to chip ID register 0x%02x ignored", Value, mIndex));
      return;
    }
    // A nonexistent number is noted but still stored, hence the tests of SelectedDevice() before
    // mDevices is indexed.
    if (mIndex == kLogicalDevice && Value >= kDeviceCount) {
      mNotes.Add(FormatNote("logical device 0x%02x selected, which does not exist", Value));
    }
    mGlobals[mIndex] = Value;
    return;
  }
  if (SelectedDevice() >= kDeviceCount) {
    mNotes.Add(FormatNote("write 0x%02x to register 0x%02x of logical device 0x%02x, which does not exist; dropped", Value, mIndex,
                          SelectedDevice()));
    return;
  }
  // Only a note: the value is still stored and announced.
  if (!IsDocumentedDeviceRegister(mIndex)) {
    mNotes.Add(FormatNote("write 0x%02x to register 0x%02x of logical device 0x%02x, which has no modelled meaning", Value, mIndex,
                          SelectedDevice()));
  }
  mDevices[SelectedDevice()][mIndex - kFirstDeviceRegister] = Value;
  Changed(mIndex);
}

} // namespace emu
