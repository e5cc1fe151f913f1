// Writes a whole file and throws on failure.
#include "write_file.h"

#include <fstream>
#include <stdexcept>

namespace kelvora_standin {

void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace kelvora_standin
