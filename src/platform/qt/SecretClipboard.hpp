#pragma once

#include <string>

namespace quendrift::platform::qt {

// Puts a text that carries a secret (an invitation or call link) on the desktop's clipboard as plain
// text, marked for clipboard managers as a password so that they do not keep it in their history.
// GUI thread; needs a running QGuiApplication, else it does nothing and answers false.
bool copySecretText(const std::string& text);

}  // namespace quendrift::platform::qt
