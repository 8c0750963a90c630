#pragma once

// The two wrappers that make radio lists and text fields usable with a
// television remote elsewhere (arrow keys between controls, the select key
// opening the on-screen keyboard). This app runs on Linux computers, where
// there is no television, so both hand back their child unchanged; pages
// still wrap their controls so that the structure stays the same.

namespace qb::app {

struct RemoteRadioKeys {
  template <class Widget>
  static Widget* wrap(Widget* radioColumn) noexcept {
    return radioColumn;
  }
};

struct KeyboardOnSelect {
  template <class Widget>
  static Widget* wrap(Widget* textField) noexcept {
    return textField;
  }
};

}  // namespace qb::app
