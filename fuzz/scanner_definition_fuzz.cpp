// Loads a scanner definition file: its products become rule sets, bad entries are skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFile.h"
#include "updatemanager/src/scanner/Scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Norvane::Fuzz::FuzzFile folder;
    const boost::filesystem::path definition = folder.Write("scanner.json", data, size);
    Norvane::UpdateManager::Scanner scanner(definition);
    // Scanning is left out: the rules name paths on this machine, which the fuzzer would make
    // read whatever it names.
    (void)scanner.HasDefinition("demo");
    return 0;
}
