// The pet menu in the panel's look, read from its pixels: rows 36 high on a rounded card in a
// transparent window, the row under the pointer highlighted, a ▸ only on the entries that lead to a
// second level, a tick only on the current entry.
#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include "pet_window/pet_menu_popup.h"
#include "theme/palette.h"

namespace moxie::pet_window {
namespace {

struct Drawn {
  QWidget owner;
  QMenu* menu;
  QImage image;

  Drawn(const std::vector<domain::MenuItem>& items, bool ticks, const std::string& active)
      : menu(buildMenu(owner, items, ticks)) {
    menu->ensurePolished();
    menu->adjustSize();
    menu->setActiveAction(action(active));
    image = menu->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  }
  QAction* action(const std::string& id) const {
    return menu->findChild<QAction*>(QString::fromStdString(id));
  }
  QRect row(const std::string& id) const { return menu->actionGeometry(action(id)); }
  // Pixels of the band [from, to) across the row that stand out from the row's own background.
  int marks(const std::string& id, int from, int to) const {
    const QRect r = row(id);
    const QColor back = image.pixelColor(r.left() + 6, r.center().y());
    int count = 0;
    for (int y = r.top() + 4; y < r.bottom() - 4; ++y)
      for (int x = r.left() + from; x < r.left() + to; ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - back.red()) + std::abs(c.green() - back.green()) +
                std::abs(c.blue() - back.blue()) >
            60)
          ++count;
      }
    return count;
  }
};

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue()) <
         12;
}

TEST(PetMenuLook, ACardWithHighlightedRowsAndMarksWhereTheyMean) {
  const Drawn top(domain::petMenuTop(true, true), false, "pet-menu-hide");
  for (QAction* action : top.menu->actions())
    EXPECT_EQ(top.menu->actionGeometry(action).height(), 36) << action->text().toStdString();
  EXPECT_EQ(top.image.pixelColor(0, 0).alpha(), 0) << "a rounded card on a transparent window";
  const QRect hide = top.row("pet-menu-hide");
  EXPECT_TRUE(near(top.image.pixelColor(hide.left() + 6, hide.center().y()), theme::kAccentSoft))
      << "the row under the pointer is highlighted";
  const QRect open = top.row("pet-menu-open");
  EXPECT_FALSE(near(top.image.pixelColor(open.left() + 6, open.center().y()), theme::kAccentSoft));
  const int width = hide.width();
  for (const char* id : {"pet-menu-actions", "pet-menu-voices", "pet-menu-sizes"})
    EXPECT_GT(top.marks(id, width - 30, width - 4), 5) << id << " leads on: a ▸";
  for (const char* id : {"pet-menu-hide", "pet-menu-open", "pet-menu-quit"})
    EXPECT_EQ(top.marks(id, width - 30, width - 4), 0) << id << " does not lead on";
  for (const char* id : {"pet-menu-actions", "pet-menu-open", "pet-menu-quit"})
    EXPECT_GT(top.marks(id, 8, 32), 5) << id << " has its icon";

  const Drawn sizes(domain::petMenuSizes(domain::PetSize::medium), true, "pet-menu-size-large");
  EXPECT_GT(sizes.marks("pet-menu-size-medium", 8, 28), 5) << "the current size is ticked";
  EXPECT_EQ(sizes.marks("pet-menu-size-small", 8, 28), 0);
  EXPECT_EQ(sizes.marks("pet-menu-size-large", 8, 28), 0);
}

}  // namespace
}  // namespace moxie::pet_window
