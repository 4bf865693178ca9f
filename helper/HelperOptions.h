#pragma once

#include <map>
#include <string>
#include <vector>

namespace Norvane::Helper
{

// The helper tool's command line:
//
//   UpdaterHelper --version
//   UpdaterHelper [--daemon] [--label L] [--socket-folder DIR] [--record FILE]
//                 [--package-installer PATH] [--installer-time-limit SECONDS]
//                 [--trusted-keys FILE] [--staging-folder DIR] [--idle-exit SECONDS]
//   UpdaterHelper --install --client-uid UID --client-exe PATH [--label L]
//                 [--install-folder DIR] [--log-file FILE] [--socket-folder DIR]
//                 [--package-installer PATH] [--staging-folder DIR]
//
// Through pkexec (which sets PKEXEC_UID) only --install with --client-uid (the user who ran
// pkexec) and --client-exe is taken: where the helper goes, what it logs to, what it runs, which
// keys it trusts and where it copies packages are the build's own, whatever the user who started
// pkexec asks for; a daemon is never started through pkexec.
class HelperOptions
{
public:
    static const char* const kUsage;

    // Reads the arguments after the program's name. False for an option that is not one of the
    // above, or one whose value is missing.
    bool Parse(const std::vector<std::string>& arguments);

    bool Has(const std::string& name) const;
    // How many options were given.
    std::size_t Count() const { return mOptions.size(); }
    // The option's value, or fallback when it was not given.
    std::string Get(const std::string& name, const std::string& fallback) const;

    // True when the option may be given to an installation that pkexec started.
    static bool IsTakenThroughPkexec(const std::string& name);

    // For an installation that pkexec started on behalf of pkexecUid (PKEXEC_UID; null when
    // pkexec did not start this process): true unless it is not an installation, an option is
    // given that only root may choose, or the client is not the user who ran pkexec; then error
    // says why.
    bool AllowedThroughPkexec(const char* pkexecUid, std::string& error) const;

private:
    // Options by name; flags have the value "".
    std::map<std::string, std::string> mOptions;
};

}  // namespace Norvane::Helper
