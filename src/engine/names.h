#pragma once
// What a download is called and where it is filed. Pure functions.
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace zephyn {

namespace category {
inline constexpr std::string_view kDocuments = "documents";
inline constexpr std::string_view kPrograms = "programs";
inline constexpr std::string_view kVideos = "videos";
inline constexpr std::string_view kImages = "images";
inline constexpr std::string_view kMusic = "music";
inline constexpr std::string_view kCompressed = "compressed";
inline constexpr std::string_view kGeneral = "general";
}  // namespace category

// What lies beside an unfinished download: the target path followed by these.
inline constexpr std::string_view kPartFileSuffix = ".korvan.part";
inline constexpr std::string_view kMetaFileSuffix = ".korvan.meta";

// A name the engine makes up when nothing tells it one begins with this; a run's probe replaces
// such a name with the one the server gives.
inline constexpr std::string_view kPlaceholderNamePrefix = "download_";

// The part of `text` from the last "." after the last "/", dot included; empty when none.
std::string fileExtension(std::string_view text);
// The last element of a path, trailing slashes ignored: "." for an empty path, "/" for the root.
std::string lastPathElement(std::string_view path);

// The name from "Content-Disposition", the addresses' query or path, else download_<time>.bin.
std::string extractFileName(const HttpHeaders& responseHeaders, const std::string& finalUrl,
                            const std::string& requestedUrl);
// A name that is safe as a file name; never empty. Besides the characters that paths and
// shells give a meaning, control, direction-changing and invisible characters (and bytes that
// are not UTF-8) become "_", so that the name shown is the name on disk; a name that would pass
// for the engine's part or metadata file gets its last dot replaced.
std::string SanitizeFileName(std::string_view name);
// ".pdf" for "application/pdf", and so on; empty when unknown.
std::string guessExtFromMime(std::string_view mediaType);
// One of the seven categories.
std::string CategorizeFile(std::string_view nameOrUrl, std::string_view mediaType);

}  // namespace zephyn
