// The application's one session, for the models that the screens make
// without arguments: made on first use as a child of the application object.
#pragma once

class TransferSession;

// Null when there is no application object.
TransferSession *appSession();
// Ends the application's session (its services stop, its engine records what
// landed) while the application object still lives; a later appSession()
// makes a new one.
void endAppSession();
