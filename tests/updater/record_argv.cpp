// Stands in for a relaunched product: writes its process id and its argument vector, one
// "[argument]" a line, to the file that RECORD_ARGV_FILE names.

#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char* argv[])
{
    const char* file = std::getenv("RECORD_ARGV_FILE");
    if (file == nullptr)
    {
        return 2;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "pid " << ::getpid() << "\n";
    for (int i = 0; i < argc; ++i)
    {
        out << '[' << argv[i] << "]\n";
    }
    return out ? 0 : 3;
}
