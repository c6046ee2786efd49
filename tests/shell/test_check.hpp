// The test host's scripted check of the running window, for the window
// tests under Xvfb; the product has none of it. The host turns it on when
// MVD_TEST_SHELL_CHECK names a file.
//
// Once the page has loaded, the file's text runs in the page as the body of
// an async function; its result is printed as one line
// "MVD_SHELL_CHECK <json>" on standard output (or "MVD_SHELL_CHECK_ERROR
// <text>"). The window is then captured to the PNG file named by
// MVD_TEST_SHELL_SCREENSHOT, if set, and closed the way the user closes it:
// one close request a second until the window is gone, at most 120. At exit
// "MVD_SHELL_CLOSE_REQUESTS <n>" tells how many it took.
// MVD_TEST_SHELL_DIALOG_ANSWER ("yes" or "no") answers the native dialogs.
// MVD_TEST_SHELL_CLOSE_CLOCK=manual gives the shell a clock that moves one
// second per close request, and the requests follow each other without
// waiting that second for real.
#pragma once

#include "shell/window_shell.hpp"

namespace mvd::shell {

// Sets the shell's close clock when the environment asks for the manual one.
void configure_test_shell(ShellBuilder& builder);

// Arms the check when the environment asks for it; false otherwise.
bool arm_test_check(WindowShell& shell);

}  // namespace mvd::shell
