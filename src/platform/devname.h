// Capture device names as the platform's capture library expects them.
//
// Npcap names its devices "\Device\NPF_" followed by an adapter identifier, so on
// Windows a bare identifier (or an empty name) is given that prefix. libpcap on Linux
// takes interface names as it lists them, so there the name is used unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// The Npcap rule: a name that is empty or does not begin with a backslash gets the
// "\Device\NPF_" prefix; any other name is kept.
std::string NpcapDeviceName(std::string_view name);

// The name to hand to the capture library on this platform.
std::string NormalizeCaptureDeviceName(std::string_view name);

// Name of the Npcap loopback pseudo-device, which the library lists without addresses;
// empty where the loopback device is a real interface with its own addresses.
std::string_view LoopbackPseudoDeviceName();

}  // namespace qv::platform
