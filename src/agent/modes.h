// The assistant's fixed catalogue of behaviour: the five work modes, the ten
// reply styles and the persona paragraph that opens every system prompt.
// Static data compiled into the program; every function is pure and
// thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ardun::agent {

// One work mode. Its id decides, through the tool policy, how freely tools run.
struct Mode {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view prompt;  // the mode line given to the model; never sent to the pages
};

// One reply style.
struct Style {
  std::string_view id;
  std::string_view label;
  std::string_view prompt;  // sent to the model and to the pages
};

// The identity used for one request.
struct Persona {
  std::string assistant_name;
  std::string user_name;
  std::string language;
};

// "ask", "plan", "act", "auto", "safe", in this order.
std::span<const Mode> Modes();
// "normal" first, then the other nine styles.
std::span<const Style> Styles();

// Whether `id` is one of the five mode ids (exact, case-sensitive).
bool ValidMode(std::string_view id);
// The row with that id; an unknown or empty id gives the "act" row.
const Mode& ModeByID(std::string_view id);
// The row with that id; an unknown or empty id gives the "normal" row.
const Style& StyleByID(std::string_view id);

// The persona paragraph: who the assistant is, its character and its privacy
// promise, then the user's name and reply language when given. Names are
// inserted unescaped; settings validation keeps markup and line breaks out.
std::string PersonalityAnchor(std::string_view assistant_name, std::string_view user_name,
                              std::string_view language);

// {"id", "label", "description"}: the prompt stays inside the program.
void to_json(Json& j, const Mode& m);
// {"id", "label", "prompt"}.
void to_json(Json& j, const Style& s);

}  // namespace ardun::agent
