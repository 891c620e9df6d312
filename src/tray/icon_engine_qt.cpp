// The tray icon's picture (IconImage on Qt): one engine that scales the
// program's PNG to each size a tray or window asks for.

#include "tray/icon_theme.h"
#include "tray/qt_text.h"
#include "tray/tray_qt.h"

#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace vantiro::tray {

namespace {

// The sizes the icon offers, in device pixels: what panels draw at scale 1
// and 2 (22 and 44 on most), since a D-Bus host given other sizes scales
// one of them and blurs it. Qt's D-Bus item exports those up to 64 px;
// the larger ones serve window icons.
constexpr int ICON_SIZES[] = {16, 20, 22, 24, 32, 40, 44, 48, 64, 128, 256};

// The icon's pixmaps, each scaled from the full picture to exactly the size
// asked for, and, when the program runs installed where hosts find its icon
// theme, its name there, so that hosts that draw from the theme (at any
// scale) can.
class AppIconEngine : public QIconEngine {
 public:
  AppIconEngine(QImage image, QString theme_name)
      : _image(std::move(image)), _theme_name(std::move(theme_name)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1;
    QPixmap image = pixmap(rect.size() * ratio, mode, state);
    image.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, image);
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return {side, side};
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    if (side <= 0) return {};
    auto cached = _pixmaps.find(side);
    if (cached == _pixmaps.end()) {
      cached =
          _pixmaps.insert(side, QPixmap::fromImage(_image.scaled(side, side, Qt::KeepAspectRatio,
                                                                 Qt::SmoothTransformation)));
    }
    return *cached;
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) const override {
    QList<QSize> sizes;
    for (const int side : ICON_SIZES) sizes.append(QSize(side, side));
    return sizes;
  }

  QString iconName() const override { return _theme_name; }
  QString key() const override { return QStringLiteral("vantiro"); }
  QIconEngine* clone() const override { return new AppIconEngine(*this); }

  void virtual_hook(int id, void* data) override {
    if (id == QIconEngine::IsNullHook) {
      *static_cast<bool*>(data) = _image.isNull();
      return;
    }
    QIconEngine::virtual_hook(id, data);
  }

 private:
  AppIconEngine(const AppIconEngine&) = default;

  QImage _image;
  QString _theme_name;
  QHash<int, QPixmap> _pixmaps;
};

// The theme name only where the desktop's hosts can look it up; elsewhere
// (an install into /opt, say) the pixmaps alone, which every item sends
// when it has no name: LXQt's and KDE's send a name instead of pixmaps.
QString theme_name_for(const std::filesystem::path& png_path) {
  const auto folders = icon_search_folders(std::getenv("XDG_DATA_HOME"),
                                           std::getenv("XDG_DATA_DIRS"), std::getenv("HOME"));
  return to_qt(installed_icon_name(png_path, folders));
}

}  // namespace

IconImage::IconImage(const std::filesystem::path& png_path) {
  const QString path = QString::fromStdString(png_path.string());
  QImage image;
  if (!image.load(path, "PNG")) {
    throw std::runtime_error("cannot read the icon image " + png_path.string());
  }
  auto impl = std::make_shared<Impl>();
  impl->path = QFileInfo(path).absoluteFilePath();
  impl->icon = QIcon(new AppIconEngine(std::move(image), theme_name_for(png_path)));
  _impl = std::move(impl);
}

IconImage::~IconImage() = default;
IconImage::IconImage(const IconImage&) = default;
IconImage& IconImage::operator=(const IconImage&) = default;

const QIcon& qt_icon_image(const IconImage& image) { return image.impl().icon; }

}  // namespace vantiro::tray
