# Runs the SketchUp extension under the stub host until killed, firing its UI
# timer as SketchUp's event loop would. Arguments: the plugins folder and the port.
plugins = ARGV[0]
$LOAD_PATH.unshift(File.join(plugins, 'sketchup', 'tests', 'stubs'))
require 'sketchup.rb'
require 'extensions.rb'
module ZelvoConnector
  PORT = Integer(ARGV[1])
end
Sketchup.active_model = Sketchup::Model.new
load File.join(plugins, 'sketchup', 'zelvo_connector', 'main.rb')
$stdout.puts 'ready'
$stdout.flush
loop do
  UI.tick
  sleep 0.005
end
