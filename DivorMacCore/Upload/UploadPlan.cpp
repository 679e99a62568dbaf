/*
 * Cuts the canonical session files into part ranges, hashes them and converts the resulting plans
 * to and from JSON. plan runs planObject on each file in turn, which opens it, computes the
 * ranges, passes their lengths to one digest call and pairs the digests back by index. partCount
 * does the same division without building a list, so partSizeWithinPartCount can try many sizes
 * without touching a file. openArtifact is where both sizing and planning open files and where
 * open failures become UploadPlanError.
 */
#include "DivorMacCore/Upload/UploadPlan.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/PlainFile.h"
#include "DivorMacCore/Foundation/WireJSON.h"

using nlohmann::json;

nlohmann::json UploadPartPlan::toJSON() const {
    // These key names are the ones fromJSON requires, so renaming one on a single side stops a
    // written plan from being read back.
    return {{"part_number", partNumber}, {"offset", offset}, {"size_bytes", sizeBytes}, {"sha256", sha256}};
}

UploadPartPlan UploadPartPlan::fromJSON(const nlohmann::json& value) {
    const json& object = WireJSON::object(value, "upload part plan");
    // The braces fill the fields in declaration order. Part number and size have the same type, so
    // swapping those two fields in the struct would still compile and mix up their values.
    return {WireJSON::requiredInt64(object, "part_number"), WireJSON::requiredUInt64(object, "offset"),
            WireJSON::requiredInt64(object, "size_bytes"), WireJSON::requiredString(object, "sha256")};
}

nlohmann::json UploadObjectPlan::toJSON() const {
    json partList = json::array();
    for (const auto& part : parts) partList.push_back(part.toJSON());
    return {{"relative_path", relativePath}, {"object_key", objectKey}, {"size_bytes", sizeBytes},
            {"sha256", sha256}, {"parts", std::move(partList)}};
}

UploadObjectPlan UploadObjectPlan::fromJSON(const nlohmann::json& value) {
    const json& object = WireJSON::object(value, "upload object plan");
    return {WireJSON::requiredString(object, "relative_path"), WireJSON::requiredString(object, "object_key"),
            WireJSON::requiredUInt64(object, "size_bytes"), WireJSON::requiredString(object, "sha256"),
            WireJSON::requiredArray<UploadPartPlan>(object, "parts", &UploadPartPlan::fromJSON)};
}

// The base class is initialised before the member, so the message is built while caseValue still
// holds its strings; the move comes afterwards.
UploadPlanError::UploadPlanError(Case caseValue) : std::runtime_error(describe(caseValue)), value(std::move(caseValue)) {}

std::string UploadPlanError::describe(const Case& value) {
    if (const auto* missing = std::get_if<MissingArtifact>(&value)) {
        return "session is missing the canonical artifact " + missing->relativePath;
    }
    if (const auto* unreadable = std::get_if<UnreadableArtifact>(&value)) {
        return "cannot read " + unreadable->relativePath + ": " + unreadable->reason;
    }
    // Only the third alternative is left at this point. A new case added to the variant without
    // its own branch above would make this std::get throw std::bad_variant_access.
    const auto& invalid = std::get<InvalidPartSize>(value);
    return "part size must be at least 1 byte, not " + std::to_string(invalid.partSizeBytes);
}

namespace UploadPlanner {

std::vector<PartRange> partRanges(std::uint64_t totalBytes, std::int64_t partSizeBytes) {
    if (partSizeBytes < 1) throw UploadPlanError(UploadPlanError::InvalidPartSize{partSizeBytes});
    // Without this return the loop would yield no range for an empty file, and totalBytes - 1
    // below would wrap around.
    if (totalBytes == 0) return {{1, 0, 0}};
    const auto partSize = static_cast<std::uint64_t>(partSizeBytes);
    std::vector<PartRange> ranges;
    // Division rounded up, written so that it cannot overflow near the top of the range. For 20
    // bytes in parts of 8 it gives 19 / 8 + 1 = 3.
    ranges.reserve(static_cast<std::size_t>((totalBytes - 1) / partSize + 1));
    std::int64_t number = 1;
    for (std::uint64_t offset = 0; offset < totalBytes; ++number) {
        // The last part takes what remains: 20 bytes in parts of 8 become sizes 8, 8 and 4 at
        // offsets 0, 8 and 16. No size exceeds partSize, so the cast below fits.
        const std::uint64_t size = std::min(partSize, totalBytes - offset);
        ranges.push_back({number, offset, static_cast<std::int64_t>(size)});
        offset += size;
    }
    return ranges;
}

OpenArtifact openArtifact(const std::filesystem::path& sessionDirectory, const std::string& relativePath) {
    try {
        PlainFile::Opened opened = PlainFile::open(sessionDirectory / relativePath);
        return {std::move(opened.descriptor), opened.sizeBytes};
    } catch (const PlainFileError& refused) {
        using Reason = PlainFileError::Reason;
        using Kind = UploadPlanError::UnreadableArtifact::Kind;
        if (refused.reason == Reason::missing) throw UploadPlanError(UploadPlanError::MissingArtifact{relativePath});
        // Links and non-regular files keep their own kind; whatever other reason is left becomes
        // unreadable, with the original explanation carried along.
        const Kind kind = refused.reason == Reason::link         ? Kind::link
                          : refused.reason == Reason::notRegular ? Kind::notRegular
                                                                 : Kind::unreadable;
        throw UploadPlanError(UploadPlanError::UnreadableArtifact{relativePath, refused.why, kind});
    }
}

namespace {

// Goes through openArtifact instead of asking the file system for a size, so a file that planning
// would refuse to open is already refused while sizing.
std::uint64_t artifactSize(const std::filesystem::path& sessionDirectory, const std::string& relativePath) {
    return openArtifact(sessionDirectory, relativePath).sizeBytes;
}

}  // namespace

std::int64_t partCount(const std::vector<std::uint64_t>& fileSizes, std::int64_t partSizeBytes) {
    if (partSizeBytes < 1) throw UploadPlanError(UploadPlanError::InvalidPartSize{partSizeBytes});
    const auto partSize = static_cast<std::uint64_t>(partSizeBytes);
    std::uint64_t count = 0;
    for (const std::uint64_t size : fileSizes) {
        const std::uint64_t parts = size == 0 ? 1 : (size - 1) / partSize + 1;
        // Compares with the room left before adding, so the sum stops at INT64_MAX. A wrapped sum
        // could look small enough to pass the maximumPartCount test.
        count = parts > static_cast<std::uint64_t>(INT64_MAX) - count ? static_cast<std::uint64_t>(INT64_MAX)
                                                                       : count + parts;
    }
    return static_cast<std::int64_t>(count);
}

std::int64_t partSizeWithinPartCount(const std::vector<std::uint64_t>& fileSizes, std::int64_t requestedPartSizeBytes) {
    if (partCount(fileSizes, requestedPartSizeBytes) <= maximumPartCount) return requestedPartSizeBytes;
    // The count only falls as the size grows, and at the largest file's size
    // every file is one part; the smallest size that fits lies in between.
    std::uint64_t largest = 0;
    for (const std::uint64_t size : fileSizes) largest = std::max(largest, size);
    std::int64_t tooSmall = requestedPartSizeBytes;
    // Sizes are unsigned but part sizes are signed, hence the cap. That this size fits relies on
    // the list having no more than maximumPartCount files, since each file makes at least one
    // part.
    auto fits = static_cast<std::int64_t>(std::min<std::uint64_t>(largest, INT64_MAX));
    // Binary search in which tooSmall always gives too many parts and fits never does, ending when
    // they are neighbours. One file of 100,000 bytes with a requested size of 1 ends at 9 (11,112
    // parts) and 10 (10,000 parts), so 10 is returned.
    while (fits - tooSmall > 1) {
        // Adds half the distance to the lower bound, because the sum of both bounds could
        // overflow.
        const std::int64_t middle = tooSmall + (fits - tooSmall) / 2;
        if (partCount(fileSizes, middle) <= maximumPartCount) {
            fits = middle;
        } else {
            tooSmall = middle;
        }
    }
    return fits;
}

std::vector<std::uint64_t> dataFileSizes(const std::filesystem::path& sessionDirectory) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(canonicalDataArtifacts.size());
    for (const auto& name : canonicalDataArtifacts) sizes.push_back(artifactSize(sessionDirectory, name));
    return sizes;
}

UploadObjectPlan planObject(const std::filesystem::path& sessionDirectory, const std::string& relativePath,
                            const std::string& objectPrefix, std::int64_t partSizeBytes) {
    const std::filesystem::path file = sessionDirectory / relativePath;
    // Checked before the file is opened, so a bad size costs no hashing.
    if (partSizeBytes < 1) throw UploadPlanError(UploadPlanError::InvalidPartSize{partSizeBytes});
    // This one descriptor serves the size, the hashing and the later size check, so replacing the
    // file at that path in between cannot mix two files in one plan.
    const OpenArtifact opened = openArtifact(sessionDirectory, relativePath);
    const std::uint64_t fileSize = opened.sizeBytes;
    const auto ranges = partRanges(fileSize, partSizeBytes);

    std::vector<std::int64_t> lengths;
    lengths.reserve(ranges.size());
    // The lengths add up to fileSize, so the digests cover the same bytes as the ranges.
    for (const auto& range : ranges) lengths.push_back(range.size);
    FileDigest::FileAndPartDigests digests =
        FileDigest::sha256HexOfFileAndParts(opened.descriptor.get(), file, lengths);
    // The digests describe the bytes the file held when it was measured; a
    // file still being written would be sent as neither its old nor its new self.
    struct stat after {};
    // A failed fstat is refused like a changed size, since the size can then not be confirmed.
    if (::fstat(opened.descriptor.get(), &after) != 0 || static_cast<std::uint64_t>(after.st_size) != fileSize) {
        throw UploadPlanError(UploadPlanError::UnreadableArtifact{relativePath, "it changed size while it was read",
                                                                  UploadPlanError::UnreadableArtifact::Kind::changed});
    }

    UploadObjectPlan object;
    object.relativePath = relativePath;
    // The prefix must come without a trailing slash, or the key would contain two in a row.
    object.objectKey = objectPrefix + "/" + relativePath;
    object.sizeBytes = fileSize;
    object.sha256 = std::move(digests.file);
    object.parts.reserve(ranges.size());
    for (std::size_t index = 0; index < ranges.size(); ++index) {
        const auto& range = ranges[index];
        // Relies on the digest call returning one digest per length, in the order given.
        object.parts.push_back({range.partNumber, range.offset, range.size, std::move(digests.parts[index])});
    }
    return object;
}

std::vector<UploadObjectPlan> plan(const std::filesystem::path& sessionDirectory, const std::string& objectPrefix,
                                   std::int64_t partSizeBytes) {
    std::vector<UploadObjectPlan> objects;
    objects.reserve(canonicalDataArtifacts.size());
    for (const auto& name : canonicalDataArtifacts) {
        // Part numbers start again at 1 for each file, so a part is identified by its object and
        // number together.
        objects.push_back(planObject(sessionDirectory, name, objectPrefix, partSizeBytes));
    }
    return objects;
}

}  // namespace UploadPlanner
