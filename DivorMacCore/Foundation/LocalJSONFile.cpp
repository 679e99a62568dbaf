#include "DivorMacCore/Foundation/LocalJSONFile.h"

#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace LocalJSONFile {

std::string read(const std::filesystem::path& file, std::size_t bound) {
    try {
        return SecureFiles::readWholeFile(file, bound);
    } catch (const FileTooLargeError& refusal) {
        // Nothing else may say so: most readers take an unreadable file for
        // an absent one.
        Log::app(std::string("a local file was left unread (") + Log::escaped(refusal.what()) + ")");
        throw;
    }
}

}  // namespace LocalJSONFile
