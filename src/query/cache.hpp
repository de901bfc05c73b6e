#pragma once
// The on-disk cache of query answers: one file per URL, named by the URL's MD5 in hex.
#include <filesystem>
#include <string_view>

#include "query/query_response.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace fluxa::query {

// Application-data folder + "fluxa" + "info_cache" + name; creates the folders.
Result<std::filesystem::path> get_app_data_file_path(std::string_view name);
std::string cache_file_name(std::string_view url);

Bytes encode_cache(const QueryResponse& q);
Result<QueryResponse> decode_cache(ByteSpan bytes);
Status serialize_to_file(const QueryResponse& q, const std::filesystem::path& path);
Result<QueryResponse> deserialize_from_file(const std::filesystem::path& path);

}  // namespace fluxa::query
