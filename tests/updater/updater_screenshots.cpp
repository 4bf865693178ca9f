// Runs the updater against the scripted server and fake install tools at three moments
// (downloading, installing, installation failed) and saves a PNG of its window for each into
// the folder given as the only argument. Needs DISPLAY; scripts/screenshots runs it under Xvfb.

#include <juce_graphics/juce_graphics.h>

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "interprocess/src/linux/IPCServicePath.h"
#include "support/TempFolder.h"
#include "support/UpdaterProcess.h"
#include "support/WaitUntil.h"
#include "updater/UpdateServer.h"

// Last: Xlib's macros (None, Status, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{

using namespace std::chrono_literals;
using Norvane::Testing::ScriptedResponse;
using Norvane::Testing::UpdaterProcess;
using Norvane::Testing::UpdateServer;
using Norvane::Testing::WaitUntil;

// The process id that the toolkit records on a window, or -1.
long WindowPid(Display* display, Window window)
{
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32)
    {
        pid = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr)
    {
        XFree(data);
    }
    return pid;
}

// The viewable top-level window of process pid titled title, if there is one.
std::optional<Window> FindWindow(Display* display, const char* title, pid_t pid)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
    {
        return found;
    }
    for (unsigned int i = 0; i < count && !found; ++i)
    {
        // The toolkit sets the name as UTF-8 text, which XFetchName does not return.
        XTextProperty name{};
        XWindowAttributes attributes;
        if (XGetWMName(display, children[i], &name) != 0 && name.value != nullptr &&
            std::string(reinterpret_cast<const char*>(name.value), name.nitems) == title &&
            XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && WindowPid(display, children[i]) == pid)
        {
            found = children[i];
        }
        if (name.value != nullptr)
        {
            XFree(name.value);
        }
    }
    if (children != nullptr)
    {
        XFree(children);
    }
    return found;
}

// Saves the window's pixels as a PNG file.
bool Capture(Display* display, Window window, const std::string& file)
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
    {
        return false;
    }
    XImage* pixels = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                               static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (pixels == nullptr)
    {
        return false;
    }
    juce::Image image(juce::Image::RGB, attributes.width, attributes.height, false);
    for (int y = 0; y < attributes.height; ++y)
    {
        for (int x = 0; x < attributes.width; ++x)
        {
            const unsigned long pixel = XGetPixel(pixels, x, y);
            image.setPixelAt(x, y,
                             juce::Colour(static_cast<juce::uint8>((pixel >> 16) & 0xFF),
                                          static_cast<juce::uint8>((pixel >> 8) & 0xFF),
                                          static_cast<juce::uint8>(pixel & 0xFF)));
        }
    }
    XDestroyImage(pixels);
    juce::File output(file);
    output.deleteFile();
    juce::FileOutputStream stream(output);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream(image, stream);
}

// One moment: sets the scene up, starts the updater, waits until ready() and a little more for
// the window to settle, and saves the window.
bool Shoot(Display* display, const std::string& file,
           const std::function<void(UpdateServer&)>& setUp,
           const std::function<bool(UpdateServer&)>& ready)
{
    UpdateServer update;
    setUp(update);
    Norvane::Testing::TempFolder output{"screenshot"};
    UpdaterProcess process(
        {FAKE_TOOLS_UPDATER_PATH, "--product-sku", UpdateServer::kSku, "--server",
         update.mServer.GetAddress()},
        output.Path().string(),
        {{"HOME", update.Home().string()},
         {"UPDATER_TEST_TOOLS",
          boost::filesystem::path(update.mTools.Path("diskimage")).parent_path().string()},
         {"UPDATER_TEST_SERVICES", Norvane::IPC::ServicePath::ServiceFolder(true)}});
    std::optional<Window> window;
    if (!WaitUntil(
            [&] {
                return ready(update) &&
                       (window = FindWindow(display, "Auto Update", process.Pid()));
            },
            30s, 50ms))
    {
        std::cerr << file << ": the updater did not reach the moment\n";
        return false;
    }
    // The bar moves up to a new value on its own timer.
    std::this_thread::sleep_for(1500ms);
    int status = 0;
    if (::waitpid(process.Pid(), &status, WNOHANG) != 0)
    {
        std::cerr << file << ": the updater ended\n"
                  << Norvane::Testing::ReadFile(output.Path().string() + "/stdout")
                  << Norvane::Testing::ReadFile(output.Path().string() + "/stderr");
        return false;
    }
    const bool saved = Capture(display, *window, file);
    std::cout << (saved ? "saved " : "could not save ") << file << std::endl;
    return saved;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: updater_screenshots OUTPUT_FOLDER\n";
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::cerr << "updater_screenshots: cannot open the display\n";
        return 1;
    }
    // A window of an updater that just ended can vanish between listing and reading it; such
    // errors only mean "not this window".
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const std::string folder = argv[1];
    bool ok = true;

    // Downloading: the image stops coming after part of it.
    ok &= Shoot(
        display, folder + "/updater-downloading.png",
        [](UpdateServer& update)
        {
            update.mServer.Enqueue(UpdateServer::Json(update.Description()));
            ScriptedResponse image;
            image.mBody = update.mImage;
            image.mCloseAfter = static_cast<std::int64_t>(update.mImage.size() * 42 / 100);
            image.mStallBeforeClose = 60s;
            update.mServer.Enqueue(image);
        },
        [](UpdateServer& update) { return update.ImageRequests() == 1; });

    // Installing: attaching the image takes long.
    ok &= Shoot(
        display, folder + "/updater-installing.png",
        [](UpdateServer& update)
        {
            update.ServeUpdate();
            update.mTools.StartHelper("ok");
            update.mTools.Write("diskimage", "#!/bin/sh\ntouch \"$0.started\"\nsleep 60\n");
        },
        [](UpdateServer& update)
        { return boost::filesystem::exists(update.mTools.Path("diskimage.started")); });

    // Installation failed: the image cannot be attached and the helper refuses the package.
    ok &= Shoot(
        display, folder + "/updater-install-failed.png",
        [](UpdateServer& update)
        {
            update.ServeUpdate();
            update.mTools.Write("attach-status", "1");
            update.mTools.StartHelper("refused");
        },
        [](UpdateServer& update) { return !update.mTools.HelperRequests().empty(); });

    XCloseDisplay(display);
    return ok ? 0 : 1;
}
