// Writes the seed corpora: one directory per target under the given one,
// one file per seed. Used by contrib/run_fuzz.sh.
#include <test/fuzz/fuzz.h>

#include <key.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// Fills the directory given as the sole argument from the map that fuzz::SeedCorpora returns,
// writing each seed raw to its own file. The key context must exist first, since building the
// seeds derives keys and signs. The first failed write ends the run with status 1.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s DIR\n", argv[0]);
        return 1;
    }
    InitKeyContext();
    const std::filesystem::path root{argv[1]};
    for (const auto& [name, seeds] : fuzz::SeedCorpora()) {
        const std::filesystem::path dir{root / name};
        std::filesystem::create_directories(dir);
        for (size_t i = 0; i < seeds.size(); ++i) {
            // Names depend on the index alone, so a second run overwrites seed-0, seed-1 and so
            // on.
            std::ofstream out{dir / ("seed-" + std::to_string(i)), std::ios::binary | std::ios::trunc};
            out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
            if (!out) {
                std::fprintf(stderr, "Cannot write %s\n", (dir / ("seed-" + std::to_string(i))).c_str());
                return 1;
            }
        }
    }
    return 0;
}
