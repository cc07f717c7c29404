// llama.cpp's common/http.h as the backend compiles its Hugging Face code
// (download.cpp, hf-cache.cpp): the same functions, over the backend's own
// libcurl transfer instead of cpp-httplib, so the backend carries one HTTP
// stack (libcurl, opened on first use) and not two.
//
// This file stands beside the copies of download.cpp and hf-cache.cpp that
// the build makes (hf/hf.cmake), so their #include "http.h" finds it. It
// declares the part of cpp-httplib's client they use, then includes the
// original http.h, whose own include of cpp-httplib is skipped by the guard
// defined here. The one request this code makes itself, a GET of a JSON
// document from the model hub's API, goes through hf_http_get(); the
// transfers of model files are the backend's own (hf_resolve.cpp), so the
// downloading members answer with a failure.
#pragma once

#define CPPHTTPLIB_HTTPLIB_H      // cpp-httplib itself is not used
#define CPPHTTPLIB_OPENSSL_SUPPORT  // https is libcurl's business (TLS verified)

#include "hf_glue.hpp"

// What cpp-httplib's header brought with it and the including files use.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace httplib {

using Headers = std::multimap<std::string, std::string>;

enum class Error { Success = 0, Unknown, Connection, Canceled, Unsupported };

inline std::string to_string(Error e) {
    switch (e) {
        case Error::Success: return "success";
        case Error::Connection: return "request failed";
        case Error::Canceled: return "interrupted";
        case Error::Unsupported: return "not available in this build";
        default: return "unknown error";
    }
}

struct Response {
    int status = -1;
    std::string body;
    Headers headers;
    bool has_header(const std::string& key) const { return headers.find(key) != headers.end(); }
    std::string get_header_value(const std::string& key) const {
        auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    }
};

class Result {
  public:
    Result(std::unique_ptr<Response> res, Error err) : res_(std::move(res)), err_(err) {}
    explicit operator bool() const { return res_ != nullptr; }
    Response* operator->() const { return res_.get(); }
    const Response& operator*() const { return *res_; }
    Error error() const { return err_; }

  private:
    std::unique_ptr<Response> res_;
    Error err_;
};

using ResponseHandler = std::function<bool(const Response&)>;
using ContentReceiver = std::function<bool(const char*, size_t)>;
using Progress = std::function<bool(uint64_t, uint64_t)>;

class Client {
  public:
    explicit Client(const std::string& base) : base_(base) {}
    void set_basic_auth(const std::string& user, const std::string& password) {
        user_ = user;
        password_ = password;
    }
    void set_follow_location(bool) {}  // redirects are always followed (to http/https only)
    void set_default_headers(const Headers& headers) { defaults_ = headers; }
    void set_read_timeout(time_t, time_t = 0) {}
    void set_write_timeout(time_t, time_t = 0) {}

    // A GET of a small document (the API's JSON): status and body.
    Result Get(const std::string& path, const Headers& headers) {
        tmb::hf::HttpRequest request;
        request.url = base_ + path;
        request.user = user_;
        request.password = password_;
        for (const auto& h : defaults_) request.headers.push_back(h.first + ": " + h.second);
        for (const auto& h : headers) request.headers.push_back(h.first + ": " + h.second);
        tmb::hf::HttpReply reply;
        if (!tmb::hf::http_get(request, reply))
            return Result(nullptr, reply.interrupted ? Error::Canceled : Error::Connection);
        auto res = std::make_unique<Response>();
        res->status = reply.status;
        res->body = std::move(reply.body);
        return Result(std::move(res), Error::Success);
    }
    // Streaming downloads and HEAD requests: the backend transfers model
    // files itself, so these are never used.
    Result Get(const std::string&, const Headers&, ResponseHandler, ContentReceiver, Progress) {
        return Result(nullptr, Error::Unsupported);
    }
    Result Get(const std::string&, const Headers&, ContentReceiver, Progress) {
        return Result(nullptr, Error::Unsupported);
    }
    Result Head(const std::string&) { return Result(nullptr, Error::Unsupported); }

  private:
    std::string base_, user_, password_;
    Headers defaults_;
};

}  // namespace httplib

#include TMB_LLAMA_COMMON_HTTP_H
