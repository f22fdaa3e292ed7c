// The component model shared by the window-system layer and the data-access
// layer: objects with owners, names and published properties, and the class
// registry through which form descriptions create them.
//
// Ownership: a component owns the components created with it as owner and
// destroys them when it is destroyed, the last created first. A component
// destroyed on its own first leaves its owner's list.
//
// Form descriptions: the reader (platform/ui/form_reader.h) creates a
// component by class name through the registry (owned by the root of the
// description), names it, tells it the object it is nested in through
// SetParentComponent, and then hands it each "Property = value" line through
// SetProperty. A reference to another
// component or to a handler arrives as an identifier, which the component
// resolves through the root of the description (Resolve... below) once every
// component of that description exists. Loaded() is called on every component
// after all properties are set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/rtl/text.h"

namespace rtl {

class TObject {
 public:
  virtual ~TObject() = default;
  // The class name as form descriptions spell it: "TButton", "TTable".
  virtual std::string ClassName() const = 0;
};

// A handler that takes the object raising the event (Sender / DataSet).
using TNotifyEvent = std::function<void(TObject* sender)>;

// A property value as written in a form description.
struct PropValue {
  enum class Kind { Integer, Float, String, Ident, Boolean, Set, Strings };
  Kind kind = Kind::Integer;
  long long integer = 0;
  double number = 0;
  std::string text;                 // String and Ident (the identifier itself)
  std::vector<std::string> items;   // Set: [a, b]; Strings: ( 'line' 'line' )

  static PropValue Int(long long v) { PropValue p; p.kind = Kind::Integer; p.integer = v; return p; }
  static PropValue Str(std::string v) { PropValue p; p.kind = Kind::String; p.text = std::move(v); return p; }
  static PropValue Id(std::string v) { PropValue p; p.kind = Kind::Ident; p.text = std::move(v); return p; }
  static PropValue Bool(bool v) { PropValue p; p.kind = Kind::Boolean; p.integer = v; return p; }
  static PropValue Lines(std::vector<std::string> v) { PropValue p; p.kind = Kind::Strings; p.items = std::move(v); return p; }

  // Typed reads; each throws EComponentError naming `property` when the
  // value is of another kind.
  long long AsInteger(const std::string& property) const;
  double AsFloat(const std::string& property) const;
  const std::string& AsString(const std::string& property) const;
  const std::string& AsIdent(const std::string& property) const;
  bool AsBoolean(const std::string& property) const;
  const std::vector<std::string>& AsStrings(const std::string& property) const;
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }
  // The owned component of that name (compared without regard to case), or null.
  TComponent* FindComponent(const std::string& name) const;

  // Form-description support. SetProperty throws EComponentError for a
  // property the class does not have; derived classes handle theirs and pass
  // the rest to their base. "Name" and "Tag" are handled here.
  virtual void SetProperty(const std::string& name, const PropValue& value);
  // Called once all properties of the description are set.
  virtual void Loaded() {}
  // The object this one is nested in within a description (the root for a
  // top-level object): a control takes it as its parent, a field its dataset.
  // The default ignores it; a class that cannot be nested there throws
  // EComponentError.
  virtual void SetParentComponent(TComponent* /*parent*/) {}

  long long Tag() const { return tag_; }
  void SetTag(long long v) { tag_ = v; }

  // Handlers published by a root class (a form or data module), by name.
  void PublishMethod(const std::string& name, TNotifyEvent handler);
  // The form or data module whose description made this component: the
  // nearest owner (or this) marked as a root, else the top of the tree.
  TComponent* Root();
  // The handler of that name published by Root(); throws EComponentError.
  TNotifyEvent ResolveMethod(const std::string& name, const std::string& property);
  // A component of Root()'s tree by name; throws EComponentError naming the
  // property when there is none or it is not a T.
  template <class T>
  T* ResolveComponent(const std::string& name, const std::string& property) {
    TComponent* c = FindInTree(name);
    auto* t = dynamic_cast<T*>(c);
    if (!t) ThrowBadReference(name, property, c != nullptr);
    return t;
  }
  // Called by the root's tree when a component it referenced is destroyed.
  virtual void Notification(TComponent* component, bool removed);

  // Members of a root class bound to components of its description by name:
  // after the description is read, each published slot points at the
  // component of that name (a missing one is an error).
  template <class T>
  void PublishComponent(const std::string& name, T*& slot) {
    slots_[UpperCase(name)] = [&slot, name](TComponent* c) {
      slot = dynamic_cast<T*>(c);
      return slot != nullptr;
    };
  }
  // Binds every published slot; throws EComponentError for one left unbound.
  void BindPublished();

 protected:
  bool destroying() const { return destroying_; }
  // Forms and data modules mark themselves: references in their description
  // resolve within their tree.
  void SetIsRoot() { isRoot_ = true; }

 private:
  TComponent* FindInTree(const std::string& name);
  [[noreturn]] void ThrowBadReference(const std::string& name, const std::string& property,
                                      bool wrongClass) const;
  void Remove(TComponent* child);
  void NotifyTree(TComponent* removed);

  TComponent* owner_;
  std::string name_;
  long long tag_ = 0;
  bool destroying_ = false;
  bool isRoot_ = false;
  std::vector<TComponent*> components_;  // owned, in creation order
  std::map<std::string, TNotifyEvent> methods_;
  std::map<std::string, std::function<bool(TComponent*)>> slots_;
};

// The registry of classes that form descriptions may name.
using ComponentFactory = std::function<TComponent*(TComponent* owner)>;
void RegisterClass(const std::string& className, ComponentFactory factory);
// Creates an instance owned by `owner`; throws EComponentError for a class
// that is not registered.
TComponent* CreateComponent(const std::string& className, TComponent* owner);
bool IsClassRegistered(const std::string& className);

// Registers T under `name`. Layers register their classes from an explicit
// function (static initialisers in a static library may be dropped by the
// linker):  rtl::RegisterClassOf<TButton>("TButton");
template <class T>
void RegisterClassOf(const std::string& name) {
  RegisterClass(name, [](TComponent* owner) -> TComponent* { return new T(owner); });
}

}  // namespace rtl
