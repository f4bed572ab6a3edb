/*
 * Applies the Npcap naming rule on Windows and passes names through elsewhere.
 */
#include "platform/devname.h"

namespace qv::platform {

namespace {
constexpr std::string_view kNpcapPrefix = "\\Device\\NPF_";
}

std::string NpcapDeviceName(std::string_view name) {
  // Emptiness is tested first because front() on an empty view is undefined. "{A1}" becomes
  // "\Device\NPF_{A1}", while "\Device\NPF_{A1}" stays as it is.
  if (name.empty() || name.front() != '\\') return std::string(kNpcapPrefix) + std::string(name);
  return std::string(name);
}

std::string NormalizeCaptureDeviceName(std::string_view name) {
#ifdef _WIN32
  return NpcapDeviceName(name);
#else
  return std::string(name);
#endif
}

std::string_view LoopbackPseudoDeviceName() {
#ifdef _WIN32
  return "\\Device\\NPF_Loopback";
#else
  return {};
#endif
}

}  // namespace qv::platform
