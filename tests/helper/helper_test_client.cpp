// helper_test_client <service folder> <uid or -1> <request>
// Becomes the given user (when it is not -1), sends the request to the privileged helper service
// in the folder and prints "REPLY:" followed by the reply. Exit status 0 when the link worked.
// The request "bless" instead blesses the helper into "<service folder>/libexec" and prints
// "BLESSED:" followed by 1 or 0.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "interprocess/src/linux/HelperBlessing.h"
#include "interprocess/src/linux/IPCClient_linux.h"
#include "interprocess/src/linux/IPCServicePath.h"

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fputs("usage: helper_test_client <service folder> <uid or -1> <request>\n", stderr);
        return 2;
    }
    const long uid = std::strtol(argv[2], nullptr, 10);
    if (uid >= 0 &&
        (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0))
    {
        std::perror("helper_test_client: cannot change user");
        return 2;
    }
    Norvane::IPC::ServicePath::SetFolderOverride(argv[1]);
    if (std::string(argv[3]) == "bless")
    {
        Norvane::IPC::HelperBlessing::Settings settings;
        settings.mInstallFolder = std::string(argv[1]) + "/libexec";
        settings.mSourceHelper = UPDATER_HELPER_PATH;
        settings.mLogFile = std::string(argv[1]) + "/helper.log";
        const bool blessed =
            Norvane::IPC::HelperBlessing::BlessHelper("com.Norvane.UpdaterHelper", settings);
        std::printf("BLESSED:%d\n", blessed ? 1 : 0);
        return 0;
    }
    std::string reply;
    int status = 1;
    {
        Norvane::IPC::IPCClient client("updater", "UpdaterHelper", 5000, true);
        status = client.SyncSendWithReply(argv[3], reply) ? 1 : 0;
    }
    std::printf("REPLY:%s\n", reply.c_str());
    return status;
}
