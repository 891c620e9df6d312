// The tray icon's picture (IconImage on Win32): the program's PNG decoded by
// Windows' image reader at the screen's small-icon size, or, where the
// executable carries the icon, Windows' own pick for the screen's scaling.

#include <windows.h>
// windows.h first: the shell and imaging headers rely on its types.
#include <commctrl.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/path_text.h"
#include "platform/shell_win32.h"
#include "tray/tray_win32.h"

namespace vantiro::tray {

using Microsoft::WRL::ComPtr;
using platform::program_icon;

namespace {

// COM for the image reader, balanced on the calling thread.
class ComScope {
 public:
  ComScope() : _result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(_result)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT _result;
};

struct DeleteBitmap {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using BitmapHolder = std::unique_ptr<std::remove_pointer_t<HBITMAP>, DeleteBitmap>;

// Decodes the PNG (through its wide-character name) and scales it to the
// small-icon size of the screen.
HICON read_icon(const std::filesystem::path& png_path) {
  // The picture is a file of the program's folder, which the zip brings
  // whole: one that cannot be read was damaged or replaced there.
  const auto fail = [&png_path] {
    return std::runtime_error("Vantiro can't start: it couldn't read its icon image " +
                              common::path_text(png_path) + ". Unpack the whole zip again.");
  };
  const ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(&factory)))) {
    throw std::runtime_error(
        "Vantiro can't start: Windows' image reader (WIC) is not available "
        "to read " +
        common::path_text(png_path) + ".");
  }
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(factory->CreateDecoderFromFilename(png_path.wstring().c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, &decoder)) ||
      FAILED(decoder->GetFrame(0, &frame))) {
    throw fail();
  }
  const UINT size = static_cast<UINT>(GetSystemMetrics(SM_CXSMICON));
  ComPtr<IWICBitmapScaler> scaler;
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateBitmapScaler(&scaler)) ||
      FAILED(scaler->Initialize(frame.Get(), size, size, WICBitmapInterpolationModeFant)) ||
      FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(scaler.Get(), GUID_WICPixelFormat32bppBGRA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    throw fail();
  }

  // Icons take straight (not premultiplied) alpha in a top-down DIB.
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(size);
  header.bV5Height = -static_cast<LONG>(size);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* pixels = nullptr;
  const HDC screen = GetDC(nullptr);
  BitmapHolder color(CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &pixels, nullptr, 0));
  ReleaseDC(nullptr, screen);
  if (!color || pixels == nullptr) throw fail();
  if (FAILED(
          converter->CopyPixels(nullptr, size * 4, size * size * 4, static_cast<BYTE*>(pixels)))) {
    throw fail();
  }
  GdiFlush();
  // The mask is ignored where the colour bitmap has alpha, but must exist.
  BitmapHolder mask(CreateBitmap(static_cast<int>(size), static_cast<int>(size), 1, 1, nullptr));
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color.get();
  info.hbmMask = mask.get();
  const HICON icon = CreateIconIndirect(&info);
  if (icon == nullptr) throw fail();
  return icon;
}

}  // namespace

IconImage::Impl::~Impl() {
  if (icon != nullptr) DestroyIcon(icon);
  if (large != nullptr) DestroyIcon(large);
}

IconImage::IconImage(const std::filesystem::path& png_path) {
  auto impl = std::make_shared<Impl>();
  // The file is the picture's one source on every system, so a missing or
  // broken one fails start-up alike everywhere. Where the executable also
  // carries it at every size, Windows' own choice for the screen's scaling
  // is shown instead of one scaled picture.
  impl->icon = read_icon(png_path);
  if (const HICON small = program_icon(LIM_SMALL)) {
    DestroyIcon(impl->icon);
    impl->icon = small;
    impl->large = program_icon(LIM_LARGE);
  }
  _impl = std::move(impl);
}

IconImage::~IconImage() = default;
IconImage::IconImage(const IconImage&) = default;
IconImage& IconImage::operator=(const IconImage&) = default;

}  // namespace vantiro::tray
