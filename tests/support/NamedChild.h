#pragma once

// A part of a window or dialog found by its object name, the way the window
// tests find every field, menu item and button; a part that is not there
// fails the test with its name instead of crashing it.

#include <QObject>
#include <QString>
#include <QWidget>
#include <stdexcept>
#include <string>

namespace trevasse::testing {

template <typename T = QWidget>
T& namedChild(const QObject& parent, const char* name) {
  T* found = parent.findChild<T*>(QString::fromLatin1(name));
  if (found == nullptr) throw std::runtime_error(std::string("no part named ") + name);
  return *found;
}

}  // namespace trevasse::testing
