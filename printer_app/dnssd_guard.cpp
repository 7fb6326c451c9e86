// DNS-SD without avahi-daemon. PAPPL 1.3.1 asks avahi for a browser or a
// resolver with the client it failed to make when D-Bus or avahi-daemon
// is absent, and avahi aborts the process on that null client (the Add
// Printer page, Find-Devices, the "devices" subcommand, dnssd:// device
// URIs). The package only recommends avahi-daemon, so the program
// defines these three avahi calls itself: the dynamic linker binds
// PAPPL's calls to the program's definitions, which answer "no browser"
// for a null client (PAPPL reports that as a device error and goes on)
// and otherwise hand the call to libavahi-client.
//
// Linked into the program itself, not the library, so that the
// definitions are the program's own exported symbols.

#include <avahi-client/lookup.h>
#include <dlfcn.h>

namespace {

template <typename Fn>
Fn avahi_call(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

AvahiServiceBrowser* avahi_service_browser_new(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                               const char* type, const char* domain, AvahiLookupFlags flags,
                                               AvahiServiceBrowserCallback callback, void* userdata) {
    using fn = decltype(&avahi_service_browser_new);
    static const fn real = avahi_call<fn>("avahi_service_browser_new");
    if (!client || !real) return nullptr;
    return real(client, interface, protocol, type, domain, flags, callback, userdata);
}

AvahiRecordBrowser* avahi_record_browser_new(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                             const char* name, uint16_t clazz, uint16_t type, AvahiLookupFlags flags,
                                             AvahiRecordBrowserCallback callback, void* userdata) {
    using fn = decltype(&avahi_record_browser_new);
    static const fn real = avahi_call<fn>("avahi_record_browser_new");
    if (!client || !real) return nullptr;
    return real(client, interface, protocol, name, clazz, type, flags, callback, userdata);
}

AvahiServiceResolver* avahi_service_resolver_new(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                                 const char* name, const char* type, const char* domain,
                                                 AvahiProtocol aprotocol, AvahiLookupFlags flags,
                                                 AvahiServiceResolverCallback callback, void* userdata) {
    using fn = decltype(&avahi_service_resolver_new);
    static const fn real = avahi_call<fn>("avahi_service_resolver_new");
    if (!client || !real) return nullptr;
    return real(client, interface, protocol, name, type, domain, aprotocol, flags, callback, userdata);
}

}  // extern "C"
