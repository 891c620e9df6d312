// The volume module on Windows Core Audio, reached through COM.
//
// No COM object is kept between calls: every operation initialises COM on
// the calling thread, looks up the default render device (or, for a restore,
// the device by its endpoint id) afresh, activates its IAudioEndpointVolume,
// makes one call and releases everything. The lookup is in-process and
// cheap, and keeping no COM object means none is ever shared between threads
// or apartments.
//
// What is kept is plain data: per device, the master scalar our last write
// left there, so that a restore made after the user has taken the volume
// back (Over::our_own_write) can tell our level from the user's.

#include <windows.h>
// windows.h first: the Core Audio headers rely on its types.
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/shell_win32.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {
namespace {

using Microsoft::WRL::ComPtr;

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

void _ensure_com_initialized() {
  // Whatever the result (done, already done on this thread in either
  // apartment model, or failed), the Core Audio calls go ahead; COM is never
  // uninitialised, so it stays up for the rest of the thread's life.
  static_cast<void>(CoInitialize(nullptr));
}

ComPtr<IMMDeviceEnumerator> _get_enumerator() {
  _ensure_com_initialized();
  ComPtr<IMMDeviceEnumerator> enumerator;
  const HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          IID_PPV_ARGS(&enumerator));
  if (FAILED(result) || !enumerator) {
    throw VolumeError("Couldn't reach the Windows audio service: " + hresult_text(result));
  }
  return enumerator;
}

ComPtr<IAudioEndpointVolume> _activate(IMMDevice& device) {
  ComPtr<IAudioEndpointVolume> endpoint;
  const HRESULT result =
      device.Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, &endpoint);
  if (FAILED(result) || !endpoint) {
    throw VolumeError("The audio output device refused its volume control: " +
                      hresult_text(result));
  }
  return endpoint;
}

ComPtr<IMMDevice> _get_default_device() {
  const ComPtr<IMMDeviceEnumerator> enumerator = _get_enumerator();
  // The console role's render device is the one the taskbar's speaker
  // control and the keyboard's volume keys change.
  ComPtr<IMMDevice> device;
  const HRESULT result = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (result == E_NOTFOUND) {
    throw VolumeError("There is no default audio output device");
  }
  if (FAILED(result) || !device) {
    throw VolumeError("Couldn't look up the default audio output device: " + hresult_text(result));
  }
  return device;
}

ComPtr<IAudioEndpointVolume> _get_volume_interface() {
  // The device and the enumerator are released here; the caller owns the
  // endpoint volume control until its operation ends.
  return _activate(*_get_default_device().Get());
}

// The endpoint id, which names the device across calls and default changes,
// as UTF-8.
std::string _device_id(IMMDevice& device) {
  LPWSTR id = nullptr;
  const HRESULT result = device.GetId(&id);
  if (FAILED(result) || id == nullptr) {
    throw VolumeError("Couldn't read the audio output device's id: " + hresult_text(result));
  }
  std::string text = platform::narrow(id);
  CoTaskMemFree(id);
  return text;
}

float _master_scalar(IAudioEndpointVolume& endpoint) {
  float scalar = 0.0F;
  const HRESULT result = endpoint.GetMasterVolumeLevelScalar(&scalar);
  if (FAILED(result)) {
    throw VolumeError("Couldn't read the master volume: " + hresult_text(result));
  }
  return scalar;
}

void _set_master_scalar(IAudioEndpointVolume& endpoint, float scalar) {
  const HRESULT result = endpoint.SetMasterVolumeLevelScalar(scalar, nullptr);
  if (FAILED(result)) {
    throw VolumeError("Couldn't set the master volume: " + hresult_text(result));
  }
}

// Per endpoint id, the scalar bits our last write left, as written and as the
// device then reads it (it may keep a step of its own).
class OwnWrites {
 public:
  void note(const std::string& device, std::uint32_t written, std::uint32_t read_back) {
    std::lock_guard guard(_lock);
    _last[device] = {written, read_back};
  }
  bool holds(const std::string& device, std::uint32_t now) const {
    std::lock_guard guard(_lock);
    const auto found = _last.find(device);
    return found != _last.end() && (found->second.first == now || found->second.second == now);
  }

 private:
  mutable std::mutex _lock;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> _last;  // guarded by _lock
};

// Never destroyed, like the Linux connection: a late worker may still call in
// while the process exits.
OwnWrites& own_writes() {
  static auto* const shared = new OwnWrites;
  return *shared;
}

// `device_id` is the endpoint's id, as its level or the restore already has it.
void _write_and_note(const std::string& device_id, IAudioEndpointVolume& endpoint, float scalar) {
  _set_master_scalar(endpoint, scalar);
  own_writes().note(device_id, std::bit_cast<std::uint32_t>(scalar),
                    std::bit_cast<std::uint32_t>(_master_scalar(endpoint)));
}

// Core Audio keeps the channels' balance under its master scalar itself, so
// the scalar's exact bits are all a restore needs.
DeviceLevel _level_of(IMMDevice& device, IAudioEndpointVolume& endpoint) {
  const float scalar = _master_scalar(endpoint);
  return DeviceLevel{
      _device_id(device), {std::bit_cast<std::uint32_t>(scalar)}, scalar_to_percent(scalar)};
}

}  // namespace

int get_system_volume() {
  return scalar_to_percent(_master_scalar(*_get_volume_interface().Get()));
}

DeviceLevel read_system_level() {
  const ComPtr<IMMDevice> device = _get_default_device();
  const ComPtr<IAudioEndpointVolume> endpoint = _activate(*device.Get());
  return _level_of(*device.Get(), *endpoint.Get());
}

DeviceLevel write_system_volume(int pct) {
  const ComPtr<IMMDevice> device = _get_default_device();
  const ComPtr<IAudioEndpointVolume> endpoint = _activate(*device.Get());
  DeviceLevel before = _level_of(*device.Get(), *endpoint.Get());
  _write_and_note(before.device, *endpoint.Get(), percent_to_scalar(pct));
  return before;
}

bool restore_level(const DeviceLevel& level, Over over) {
  if (level.channels.size() != 1) {
    throw VolumeError("Couldn't put the volume back: the level was not read here");
  }
  const ComPtr<IMMDeviceEnumerator> enumerator = _get_enumerator();
  ComPtr<IMMDevice> device;
  const HRESULT result = enumerator->GetDevice(platform::widen(level.device).c_str(), &device);
  if (result == E_NOTFOUND || (SUCCEEDED(result) && !device)) return false;
  if (FAILED(result)) {
    throw VolumeError("Couldn't look up the audio output device: " + hresult_text(result));
  }
  DWORD state = 0;
  if (FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return false;
  const ComPtr<IAudioEndpointVolume> endpoint = _activate(*device.Get());
  if (over == Over::our_own_write &&
      !own_writes().holds(level.device,
                          std::bit_cast<std::uint32_t>(_master_scalar(*endpoint.Get())))) {
    return false;
  }
  _write_and_note(level.device, *endpoint.Get(), std::bit_cast<float>(level.channels.front()));
  return true;
}

}  // namespace vantiro::volume
