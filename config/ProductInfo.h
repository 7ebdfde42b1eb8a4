#pragma once

// Fixed facts about the product that several pieces show or send.
namespace ProductInfo {

inline constexpr const char* kVersionLine = "VARNEK DDNS (Qel) Version 3.00 Protocol 206";
inline constexpr const char* kRightsLine = "Copyright (C) VARNEK. All rights reserved.";
// The provider's web site; every page the client opens lies below it.
inline constexpr const char* kWebBaseUrl = "http://www.varnek.example/";
// The provider's default DDNS server, used while the settings name none.
inline constexpr const char* kDefaultServer = "ddns.varnek.example";

} // namespace ProductInfo
