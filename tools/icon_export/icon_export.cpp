// Writes each picture of an icon file (the tray icon's .ico) as NAME-<size>.png, so that the app's
// icon in the desktop's icon theme is the tray icon's own art at every size it was drawn at.
#include <iostream>

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  if (argc != 3) {
    std::cerr << "usage: icon_export ICON OUT_PREFIX\n";
    return 2;
  }
  QImageReader reader(QString::fromLocal8Bit(argv[1]));
  int written = 0;
  do {
    const QImage image = reader.read();
    if (image.isNull()) break;
    const QString out =
        QString::fromLocal8Bit(argv[2]) + "-" + QString::number(image.width()) + ".png";
    if (!image.save(out, "PNG")) {
      std::cerr << "icon_export: cannot write " << out.toStdString() << "\n";
      return 1;
    }
    ++written;
  } while (reader.jumpToNextImage());
  if (written == 0) {
    std::cerr << "icon_export: no picture in " << argv[1] << ": "
              << reader.errorString().toStdString() << "\n";
    return 1;
  }
  return 0;
}
