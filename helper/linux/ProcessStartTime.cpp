#include "ProcessStartTime.h"

#include <fstream>
#include <sstream>
#include <string>

namespace Norvane::Helper
{

bool ProcessStartTime::Read(pid_t pid, unsigned long long& startTime)
{
    std::ifstream input("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(input, stat);
    // The start time is the 22nd field. The second, the program's name in parentheses, may hold
    // blanks and parentheses itself, so the fields are counted after its last ')'.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
    {
        return false;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (int number = 3; number < 22 && fields >> field; ++number)
    {
    }
    unsigned long long value = 0;
    if (!(fields >> value))
    {
        return false;
    }
    startTime = value;
    return true;
}

}  // namespace Norvane::Helper
