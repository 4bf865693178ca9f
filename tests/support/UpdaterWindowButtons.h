#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "support/DemoServer.h"

namespace Norvane::Testing
{

// Presses the buttons of the real updater's "Auto Update" window with xdotool, on the display in
// DISPLAY. The buttons show only after a failed installation ("Install failed."), in place of the
// progress bar: a press that ends the updater shows that they were there.
class UpdaterWindowButtons
{
public:
    static bool IsAvailable() { return ::access("/usr/bin/xdotool", X_OK) == 0; }

    // Clicks "Quit" in the window of the updater process pid. scratch is a folder for xdotool's
    // output. Waits up to 30 s for the window to be visible; false with the reason in error when
    // it is not or a click cannot be made.
    static bool PressQuit(pid_t pid, const boost::filesystem::path& scratch, std::string& error)
    {
        const std::string search = (scratch / "search.log").string();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string window;
        while (window.empty())
        {
            if (RunProgram({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid",
                            std::to_string(pid), "--name", "^Auto Update$"},
                           search) == 0)
            {
                window = ReadFile(search);
                window = window.substr(0, window.find('\n'));
            }
            else if (std::chrono::steady_clock::now() >= deadline)
            {
                error = "no visible \"Auto Update\" window";
                return false;
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        const std::string geometry = (scratch / "geometry.log").string();
        if (RunProgram({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window}, geometry) != 0)
        {
            error = "no geometry for window " + window;
            return false;
        }
        int width = 0;
        int height = 0;
        std::istringstream lines(ReadFile(geometry));
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind("WIDTH=", 0) == 0)
            {
                width = std::stoi(line.substr(6));
            }
            if (line.rfind("HEIGHT=", 0) == 0)
            {
                height = std::stoi(line.substr(7));
            }
        }
        if (width < kPanelWidth || height < kPanelHeight)
        {
            error = "window " + window + " is only " + std::to_string(width) + " x " +
                    std::to_string(height);
            return false;
        }
        // The panel is 300 x 100 at the bottom of the window, inside its border; "Quit" is
        // centred at three quarters of its width, its bottom at three quarters of its height.
        const int border = (width - kPanelWidth) / 2;
        const int x = border + 225;
        const int y = height - border - kPanelHeight + 63;
        if (RunProgram({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x),
                        std::to_string(y), "click", "1"}) != 0)
        {
            error = "xdotool could not click window " + window;
            return false;
        }
        return true;
    }

private:
    static constexpr int kPanelWidth = 300;
    static constexpr int kPanelHeight = 100;
};

}  // namespace Norvane::Testing
