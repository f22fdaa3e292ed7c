// The component model: ownership, names, published properties and the class
// registry that form descriptions create components through.
#include "platform/rtl/component.h"

#include <algorithm>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/text.h"

namespace rtl {

namespace {

const char* KindName(PropValue::Kind k) {
  switch (k) {
    case PropValue::Kind::Integer: return "a whole number";
    case PropValue::Kind::Float: return "a number";
    case PropValue::Kind::String: return "a text";
    case PropValue::Kind::Ident: return "a name";
    case PropValue::Kind::Boolean: return "True or False";
    case PropValue::Kind::Set: return "a set";
    case PropValue::Kind::Strings: return "a list of lines";
  }
  return "a value";
}

[[noreturn]] void WrongKind(const std::string& property, PropValue::Kind want, PropValue::Kind got) {
  throw EComponentError("Property " + property + " takes " + KindName(want) + ", not " + KindName(got));
}

std::map<std::string, ComponentFactory>& Registry() {
  static std::map<std::string, ComponentFactory> registry;
  return registry;
}

}  // namespace

long long PropValue::AsInteger(const std::string& property) const {
  if (kind != Kind::Integer) WrongKind(property, Kind::Integer, kind);
  return integer;
}

double PropValue::AsFloat(const std::string& property) const {
  if (kind == Kind::Integer) return static_cast<double>(integer);
  if (kind != Kind::Float) WrongKind(property, Kind::Float, kind);
  return number;
}

const std::string& PropValue::AsString(const std::string& property) const {
  if (kind != Kind::String) WrongKind(property, Kind::String, kind);
  return text;
}

const std::string& PropValue::AsIdent(const std::string& property) const {
  if (kind != Kind::Ident) WrongKind(property, Kind::Ident, kind);
  return text;
}

bool PropValue::AsBoolean(const std::string& property) const {
  if (kind != Kind::Boolean) WrongKind(property, Kind::Boolean, kind);
  return integer != 0;
}

const std::vector<std::string>& PropValue::AsStrings(const std::string& property) const {
  if (kind != Kind::Strings) WrongKind(property, Kind::Strings, kind);
  return items;
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  destroying_ = true;
  // Tell the rest of the tree first, so that nothing keeps a pointer to us.
  if (owner_ && !owner_->destroying_) {
    TComponent* root = this;
    while (root->owner_ && !root->owner_->destroying_) root = root->owner_;
    root->NotifyTree(this);
    owner_->Remove(this);
  }
  while (!components_.empty()) {
    TComponent* last = components_.back();
    components_.pop_back();
    delete last;
  }
}

void TComponent::Remove(TComponent* child) {
  auto it = std::find(components_.begin(), components_.end(), child);
  if (it != components_.end()) components_.erase(it);
}

void TComponent::NotifyTree(TComponent* removed) {
  if (this != removed) Notification(removed, true);
  for (TComponent* c : components_) c->NotifyTree(removed);
}

void TComponent::Notification(TComponent*, bool) {}

TComponent* TComponent::FindComponent(const std::string& name) const {
  const std::string key = UpperCase(name);
  for (TComponent* c : components_)
    if (UpperCase(c->name_) == key) return c;
  return nullptr;
}

TComponent* TComponent::Root() {
  TComponent* c = this;
  while (!c->isRoot_ && c->owner_) c = c->owner_;
  return c;
}

TComponent* TComponent::FindInTree(const std::string& name) {
  TComponent* root = Root();
  if (UpperCase(root->name_) == UpperCase(name)) return root;
  // Depth-first through the root's tree.
  std::vector<TComponent*> stack(root->components_.rbegin(), root->components_.rend());
  const std::string key = UpperCase(name);
  while (!stack.empty()) {
    TComponent* c = stack.back();
    stack.pop_back();
    if (UpperCase(c->name_) == key) return c;
    stack.insert(stack.end(), c->components_.rbegin(), c->components_.rend());
  }
  return nullptr;
}

void TComponent::ThrowBadReference(const std::string& name, const std::string& property,
                                   bool wrongClass) const {
  if (wrongClass)
    throw EComponentError("Property " + property + " of " + name_ + ": component " + name +
                          " is not of the kind it needs");
  throw EComponentError("Property " + property + " of " + name_ + ": there is no component named " +
                        name);
}

void TComponent::SetProperty(const std::string& name, const PropValue& value) {
  const std::string key = UpperCase(name);
  if (key == "NAME") {
    name_ = value.kind == PropValue::Kind::Ident ? value.text : value.AsString(name);
  } else if (key == "TAG") {
    tag_ = value.AsInteger(name);
  } else {
    throw EComponentError(ClassName() + " " + name_ + " has no property " + name);
  }
}

void TComponent::PublishMethod(const std::string& name, TNotifyEvent handler) {
  methods_[UpperCase(name)] = std::move(handler);
}

TNotifyEvent TComponent::ResolveMethod(const std::string& name, const std::string& property) {
  TComponent* root = Root();
  auto it = root->methods_.find(UpperCase(name));
  if (it == root->methods_.end())
    throw EComponentError("Event " + property + " of " + name_ + ": " + root->ClassName() +
                          " has no handler named " + name);
  return it->second;
}

void TComponent::BindPublished() {
  for (auto& [key, bind] : slots_) {
    TComponent* c = FindComponent(key);
    if (!c) c = FindInTree(key);
    if (!c || !bind(c))
      throw EComponentError(ClassName() + ": the description has no component " + key +
                            " of the kind the class expects");
  }
}

void RegisterClass(const std::string& className, ComponentFactory factory) {
  Registry()[className] = std::move(factory);
}

bool IsClassRegistered(const std::string& className) { return Registry().count(className) != 0; }

TComponent* CreateComponent(const std::string& className, TComponent* owner) {
  auto it = Registry().find(className);
  if (it == Registry().end()) throw EComponentError("Class " + className + " not found");
  return it->second(owner);
}

}  // namespace rtl
