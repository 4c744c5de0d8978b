#include "common/message.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

namespace kovo {

// Answers collect a dozen fields or so, one by one: room for them at once saves the regrowth.
constexpr std::size_t usual_fields = 16;

void Headers::add(std::string name, std::string value)
{
    if (fields_.empty()) fields_.reserve(usual_fields);
    fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value)
{
    if (fields_.empty()) fields_.reserve(usual_fields);
    auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Header& h) { return iequals(h.name, name); });
    if (first == fields_.end()) {
        fields_.push_back({std::string(name), std::move(value)});
        return;
    }
    first->value = std::move(value);
    fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Header& h) { return iequals(h.name, name); }),
                  fields_.end());
}

void Headers::join(std::string_view name, std::string_view separator, std::string_view value)
{
    auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Header& h) { return iequals(h.name, name); });
    if (first == fields_.end()) {
        add(std::string(name), std::string(value));
        return;
    }
    first->value.append(separator).append(value);
}

void Headers::erase(std::string_view name)
{
    std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
}

const std::string* Headers::find(std::string_view name) const
{
    for (const auto& h : fields_)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

std::vector<std::string_view> Headers::find_all(std::string_view name) const
{
    std::vector<std::string_view> out;
    for (const auto& h : fields_)
        if (iequals(h.name, name)) out.push_back(h.value);
    return out;
}

std::string_view Request::path() const
{
    std::string_view t = target;
    t = t.substr(0, t.find('?'));
    return t.empty() ? std::string_view("/") : t;
}

Response Response::text(int status, std::string_view body)
{
    Response res;
    res.status = status;
    res.headers.add("content-type", "text/plain; charset=utf-8");
    res.body = std::string(body);
    return res;
}

namespace {
class BodyCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "body"; }
    std::string message(int value) const override
    {
        return value == ended_early ? "partial message" : "length limit exceeded";
    }
    static constexpr int too_large = 1, ended_early = 2;
};
}  // namespace

const std::error_category& body_category()
{
    static const BodyCategory category;
    return category;
}

std::error_code body_too_large() { return {BodyCategory::too_large, body_category()}; }
std::error_code body_ended_early() { return {BodyCategory::ended_early, body_category()}; }

asio::awaitable<Result<std::string, std::error_code>> read_all(BodyReader& body, std::size_t limit)
{
    std::string all;
    for (;;) {
        auto piece = co_await body.read();
        if (!piece) co_return piece.error();
        if (piece->empty()) co_return all;
        if (piece->size() > limit - all.size()) co_return body_too_large();
        all.append(*piece);
    }
}

}  // namespace kovo
