// The application's one session, for the models that the screens make
// without arguments: made on first use as a child of the application object.
#pragma once

class TransferSession;

// Null when there is no application object.
TransferSession *appSession();
