// The volume module on Windows Core Audio, reached through COM.
//
// Nothing is kept between calls: every operation initialises COM on the
// calling thread, looks up the default render device afresh, activates its
// IAudioEndpointVolume, makes one call and releases everything. The lookup is
// in-process and cheap, and keeping no COM object means none is ever shared
// between threads or apartments.

#include <windows.h>
// windows.h first: the Core Audio headers rely on its types.
#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <string>

#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace vantiro::volume {
namespace {

// Owns one reference to a COM object and releases it on every path.
template <typename Interface>
class ComHolder {
 public:
  ComHolder() = default;
  ComHolder(const ComHolder&) = delete;
  ComHolder& operator=(const ComHolder&) = delete;
  ComHolder(ComHolder&& other) noexcept : _object(other._object) { other._object = nullptr; }
  ComHolder& operator=(ComHolder&& other) noexcept {
    if (this != &other) {
      reset();
      _object = other._object;
      other._object = nullptr;
    }
    return *this;
  }
  ~ComHolder() { reset(); }

  void reset() {
    if (_object != nullptr) {
      _object->Release();
      _object = nullptr;
    }
  }
  // For the out-parameter of a COM call; releases what was held before.
  Interface** put() {
    reset();
    return &_object;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  Interface* operator->() const { return _object; }
  explicit operator bool() const { return _object != nullptr; }

 private:
  Interface* _object = nullptr;
};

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

ComHolder<IAudioEndpointVolume> _get_volume_interface() {
  _ensure_com_initialized();

  ComHolder<IMMDeviceEnumerator> enumerator;
  HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), enumerator.put_void());
  if (FAILED(result) || !enumerator) {
    throw VolumeError("Couldn't reach the Windows audio service: " + hresult_text(result));
  }

  // The console role's render device is the one the taskbar's speaker
  // control and the keyboard's volume keys change.
  ComHolder<IMMDevice> device;
  result = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
  if (result == E_NOTFOUND) {
    throw VolumeError("There is no default audio output device");
  }
  if (FAILED(result) || !device) {
    throw VolumeError("Couldn't look up the default audio output device: " + hresult_text(result));
  }

  ComHolder<IAudioEndpointVolume> endpoint;
  result =
      device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, endpoint.put_void());
  if (FAILED(result) || !endpoint) {
    throw VolumeError("The default audio output device refused its volume control: " +
                      hresult_text(result));
  }
  // The device and the enumerator are released here; the caller owns the
  // endpoint volume control until its operation ends.
  return endpoint;
}

}  // namespace

int get_system_volume() {
  ComHolder<IAudioEndpointVolume> endpoint = _get_volume_interface();
  float scalar = 0.0F;
  const HRESULT result = endpoint->GetMasterVolumeLevelScalar(&scalar);
  if (FAILED(result)) {
    throw VolumeError("Couldn't read the master volume: " + hresult_text(result));
  }
  return scalar_to_percent(scalar);
}

void write_system_volume(int pct) {
  ComHolder<IAudioEndpointVolume> endpoint = _get_volume_interface();
  const HRESULT result = endpoint->SetMasterVolumeLevelScalar(percent_to_scalar(pct), nullptr);
  if (FAILED(result)) {
    throw VolumeError("Couldn't set the master volume: " + hresult_text(result));
  }
}

// Core Audio's scalar stops at 1.0, the device's nominal level, so nothing
// read here lies above 100 and a restore is the same as a set.
void restore_system_volume(int pct) { set_system_volume(pct); }

bool is_muted() {
  ComHolder<IAudioEndpointVolume> endpoint = _get_volume_interface();
  BOOL muted = FALSE;
  const HRESULT result = endpoint->GetMute(&muted);
  if (FAILED(result)) {
    throw VolumeError("Couldn't read the mute state: " + hresult_text(result));
  }
  return muted != FALSE;
}

}  // namespace vantiro::volume
