#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace Norvane::Helper
{

// The installation record of the helper tool: the user it was installed for and the programs
// that may ask it for work. A text file of lines "uid <number>" and "exe <absolute path>".
class HelperRecord
{
public:
    void SetClientUid(uid_t uid) { mClientUid = uid; }
    void AddClientExecutable(const std::string& executable);

    std::optional<uid_t> GetClientUid() const { return mClientUid; }
    const std::vector<std::string>& GetClientExecutables() const { return mExecutables; }

    // A process may use the helper when it runs as root or as the recorded user, and runs one
    // of the recorded programs.
    bool Allows(uid_t uid, const std::string& executable) const;

    // Replaces the content with the file's; false (and one log line) when the file cannot be
    // read or holds anything else than the lines above.
    bool Load(const std::string& file);
    // Writes the record to a temporary file beside file (mode 0644) and renames it into place.
    bool Save(const std::string& file) const;

private:
    std::optional<uid_t> mClientUid;
    std::vector<std::string> mExecutables;
};

}  // namespace Norvane::Helper
